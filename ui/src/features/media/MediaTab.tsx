// The media import: scan a folder, tick files, import them file by file.
// Its state lives above the tabs: a running import goes on while another tab
// is open, and its results are there on return.
import { useEffect, useRef } from 'react';
import { Alert, Button, Card } from '../../components/ui';
import { chooseFolder } from '../../lib/bridge';
import { commands, type DesktopConfig, type ScanEntry } from '../../lib/commands';
import { formatFileSize } from '../../lib/format';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import { failureText, isConnected, planImport } from '../../lib/importPlan';
import { portal } from '../../lib/portal';
import type { OnSendEntry } from '../../lib/sendLog';
import { createStore, useStore, type Store } from '../../lib/store';
import { runMediaImport, type FileResult, type MediaImportCalls } from './importMedia';

export type { ScanEntry } from '../../lib/commands';
export type { FileResult } from './importMedia';
export { relativeFolders, targetFolder } from './importMedia';

export interface MediaState {
  path: string;
  scanning: boolean;
  files: ScanEntry[];
  selection: Set<string>;
  importing: boolean;
  results: FileResult[];
  message: string;
  scannedPath: string;
}

export function createMediaStore(): Store<MediaState> {
  return createStore<MediaState>({
    path: '',
    scanning: false,
    files: [],
    selection: new Set(),
    importing: false,
    results: [],
    message: '',
    scannedPath: '',
  });
}

const calls: MediaImportCalls = {
  ...commands,
  ...portal,
  // File access is loaded on demand, by the first upload.
  readFile: async (path) => (await import('../../lib/fs')).readFile(path),
};

export function MediaTab({
  settings,
  onSendEntry,
  store,
}: {
  settings: DesktopConfig;
  onSendEntry: OnSendEntry;
  store: Store<MediaState>;
}) {
  const s = useStore(store);
  const set = store.set;
  const resultsRef = useRef<HTMLElement>(null);
  const mode = effectiveMode(settings.importMode);

  // The results come into view when an import ends (below a long list they would not be seen).
  useEffect(() => {
    if (s.results.length > 0 && !s.importing) resultsRef.current?.scrollIntoView({ block: 'nearest' });
  }, [s.results, s.importing]);

  const pick = async () => {
    try {
      const folder = await chooseFolder('Verzeichnis auswählen');
      if (folder !== null) set({ path: folder });
    } catch (err) {
      set({ message: failureText(err) });
    }
  };

  const scan = async () => {
    const path = store.get().path;
    if (!path) return;
    set({ message: '', scanning: true, files: [], selection: new Set(), results: [] });
    try {
      const found = await commands.scanMediaForDicom(path);
      set({ scannedPath: path, files: found, selection: new Set(found.map((f) => f.path)) });
    } catch (err) {
      set({ message: `Scan fehlgeschlagen: ${failureText(err)}` });
    } finally {
      set({ scanning: false });
    }
  };

  const toggle = (p: string) =>
    store.update((st) => {
      const next = new Set(st.selection);
      if (next.has(p)) next.delete(p);
      else next.add(p);
      return { ...st, selection: next };
    });

  const runImport = async () => {
    const plan = planImport(settings);
    if ('message' in plan) {
      set({ message: plan.message });
      return;
    }
    const { files, selection, scannedPath, importing } = store.get();
    if (importing) return;
    set({ importing: true, results: [], message: '' });
    const results = await runMediaImport({
      settings,
      plan,
      scanned: scannedPath,
      files: files.filter((f) => selection.has(f.path)),
      onSendEntry,
      calls,
    });
    set({ results, importing: false });
  };

  const okCount = s.results.filter((r) => r.ok).length;
  return (
    <div>
      {!isConnected(settings) && mode !== 'local' && mode !== 'dicom' && (
        <Alert>⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".</Alert>
      )}
      {s.message && <Alert type="error">{s.message}</Alert>}

      <Card title="Verzeichnis scannen">
        <div className="folder-input field">
          <input
            aria-label="Pfad"
            type="text"
            value={s.path}
            placeholder="Pfad zu CD, USB oder Ordner …"
            onChange={(e) => set({ path: e.target.value })}
          />
          <Button kind="secondary" onClick={pick}>
            📁 Auswählen
          </Button>
        </div>
        <Button kind="primary" icon="🔍" busy={s.scanning} disabled={!s.path} onClick={scan}>
          Scannen
        </Button>
      </Card>

      {s.files.length > 0 && (
        <Card title={`${s.files.length} DICOM-Datei(en) gefunden`}>
          <div className="file-list">
            {s.files.map((f) => (
              <label className="file-item" key={f.path}>
                <input type="checkbox" checked={s.selection.has(f.path)} onChange={() => toggle(f.path)} />
                <span className="file-name" title={f.path}>
                  {f.name}
                </span>
                <span className="muted">{formatFileSize(f.size)}</span>
              </label>
            ))}
          </div>
          <p className="muted mode-line">Modus: {modeInfo(mode)?.label}</p>
          <Button kind="primary" icon="⬆" busy={s.importing} disabled={s.selection.size === 0} onClick={runImport}>
            {` ${s.selection.size} Datei(en) importieren`}
          </Button>
        </Card>
      )}

      {s.results.length > 0 && (
        <section className="card" ref={resultsRef}>
          <h2>Ergebnis</h2>
          <Alert type={okCount === s.results.length ? 'success' : 'error'}>
            {okCount}/{s.results.length} erfolgreich hochgeladen
          </Alert>
          <div className="file-list">
            {s.results.map((r, i) => (
              <div className="file-item" key={i}>
                <span className={r.ok ? 'chip chip-ok' : 'chip chip-fail'}>{r.ok ? 'OK' : 'Fehler'}</span>
                <span className="file-name" title={r.path}>
                  {r.name}
                </span>
                {r.reason && <span className="result-reason">{r.reason}</span>}
              </div>
            ))}
          </div>
        </section>
      )}
    </div>
  );
}
