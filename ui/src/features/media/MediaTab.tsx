// The media import: scan a folder, tick files, import them file by file.
// Its state lives above the tabs: a running import goes on while another tab
// is open, and its results are there on return.
import { useEffect, useRef } from 'react';
import { Alert, Button, Card, ScrollList, SelectAllNone, Spinner } from '../../components/ui';
import { chooseFolder } from '../../lib/bridge';
import { commands, type DesktopConfig, type ScanEntry, type Unreadable } from '../../lib/commands';
import { focusLost, useFocusOnChange } from '../../lib/focus';
import { formatFileSize } from '../../lib/format';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import { failureText, isConnected, planImport } from '../../lib/importPlan';
import { cancelRunning, newJobId, progressText, startJob, type Progress } from '../../lib/jobs';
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
  /** Where the scan could not look: files there are missing from `files`. */
  unreadable: Unreadable[];
  selection: Set<string>;
  importing: boolean;
  results: FileResult[];
  message: string;
  scannedPath: string;
  /** The jobs of the scan and of the import under way. */
  scanJob: string | null;
  importJob: string | null;
  /** What the running scan reports. */
  scanProgress: Progress | null;
  /** The running import: files done, of how many, and the one under way. */
  importProgress: { done: number; total: number; name: string } | null;
  /** The jobs that cancel was asked for. */
  cancelling: string[];
}

export function createMediaStore(): Store<MediaState> {
  return createStore<MediaState>({
    path: '',
    scanning: false,
    files: [],
    unreadable: [],
    selection: new Set(),
    importing: false,
    results: [],
    message: '',
    scannedPath: '',
    scanJob: null,
    importJob: null,
    scanProgress: null,
    importProgress: null,
    cancelling: [],
  });
}

const calls: MediaImportCalls = {
  ...commands,
  ...portal,
  // File access is loaded on demand, by the first upload.
  readFile: async (path) => (await import('../../lib/fs')).readFile(path),
};

const whole = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

/** "Importiere … Datei 153 von 2.000": the file under way. */
export function importLine(p: { done: number; total: number } | null): string {
  if (!p || p.total === 0) return 'Importiere …';
  return `Importiere … Datei ${whole.format(Math.min(p.done + 1, p.total))} von ${whole.format(p.total)}`;
}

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
  const pathField = useRef<HTMLInputElement>(null);
  const filesHeading = useRef<HTMLHeadingElement>(null);
  const resultsHeading = useRef<HTMLHeadingElement>(null);
  const scanProgressLine = useRef<HTMLDivElement>(null);
  const importProgressLine = useRef<HTMLDivElement>(null);
  const mode = effectiveMode(settings.importMode);

  // The focus follows the work: to the progress when the pressed button
  // went busy, to the files found (or back to the path) when the scan ends,
  // to the results when the import ends.
  useFocusOnChange(s.scanning, () => {
    if (s.scanning) return focusLost() ? scanProgressLine.current : null;
    return s.files.length > 0 ? filesHeading.current : pathField.current;
  });
  useFocusOnChange(s.importing, () => {
    if (s.importing) return focusLost() ? importProgressLine.current : null;
    return s.results.length > 0 ? resultsHeading.current : null;
  });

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
    const job = startJob(newJobId('scan'), (p) => set({ scanProgress: p }));
    set({ message: '', scanning: true, files: [], unreadable: [], selection: new Set(), results: [], scanJob: job.id, scanProgress: null });
    try {
      const found = await commands.scanMediaForDicom(path, { job: job.id });
      set({ scannedPath: path, files: found.files, unreadable: found.unreadable, selection: new Set(found.files.map((f) => f.path)) });
    } catch (err) {
      set({ message: `Scan fehlgeschlagen: ${failureText(err)}` });
    } finally {
      job.finish();
      store.update((st) => ({ ...st, scanning: false, scanJob: null, scanProgress: null, cancelling: st.cancelling.filter((j) => j !== job.id) }));
    }
  };

  const toggle = (p: string) =>
    store.update((st) => {
      const next = new Set(st.selection);
      if (next.has(p)) next.delete(p);
      else next.add(p);
      return { ...st, selection: next };
    });

  // `again`: the files a lost DICOM node cost, tried again; their new
  // results replace theirs, the others stay.
  const runImport = async (again?: FileResult[]) => {
    const plan = planImport(settings);
    if ('message' in plan) {
      set({ message: plan.message });
      return;
    }
    const { files, selection, scannedPath, importing, results: before } = store.get();
    if (importing) return;
    const retried = new Set(again?.map((r) => r.path));
    const chosen = files.filter((f) => (again ? retried.has(f.path) : selection.has(f.path)));
    const job = startJob(newJobId('media'), () => {});
    set({ importing: true, results: again ? before : [], message: '', importJob: job.id, importProgress: null });
    try {
      const results = await runMediaImport({
        settings,
        plan,
        scanned: scannedPath,
        files: chosen,
        onSendEntry,
        calls,
        jobId: job.id,
        signal: job.signal,
        onFile: (done, next) => set({ importProgress: { done, total: chosen.length, name: next.name } }),
      });
      if (!again) set({ results });
      else {
        const byPath = new Map(results.map((r) => [r.path, r]));
        set({ results: before.map((r) => byPath.get(r.path) ?? r) });
      }
    } finally {
      job.finish();
      store.update((st) => ({ ...st, importing: false, importJob: null, importProgress: null, cancelling: st.cancelling.filter((j) => j !== job.id) }));
    }
  };

  const cancelButton = (job: string | null) =>
    job && (
      <Button
        kind="secondary"
        busy={s.cancelling.includes(job)}
        onClick={() => {
          cancelRunning(job);
          store.update((st) => ({ ...st, cancelling: [...st.cancelling, job] }));
        }}
      >
        Abbrechen
      </Button>
    );

  const okCount = s.results.filter((r) => r.ok).length;
  const lostToPacs = s.importing ? [] : s.results.filter((r) => r.pacsLost);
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
            ref={pathField}
            value={s.path}
            placeholder="Pfad zu CD, USB oder Ordner …"
            onChange={(e) => set({ path: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing && !store.get().scanning) {
                e.preventDefault();
                void scan();
              }
            }}
          />
          <Button kind="secondary" onClick={pick}>
            📁 Auswählen
          </Button>
        </div>
        <Button kind="primary" icon="🔍" busy={s.scanning} disabled={!s.path} onClick={scan}>
          Scannen
        </Button>
        {s.scanning && (
          <div className="importing">
            <div className="muted progress-line" ref={scanProgressLine}>
              {progressText(s.scanProgress) ?? 'Durchsuche …'}
            </div>
            {cancelButton(s.scanJob)}
          </div>
        )}
      </Card>

      {s.unreadable.length > 0 && (
        <Alert type="error">
          Nicht alles konnte gelesen werden; DICOM-Dateien an diesen Stellen fehlen in der Liste:
          <ul>
            {s.unreadable.map((u) => (
              <li key={u.path}>
                {u.path}: {u.reason}
              </li>
            ))}
          </ul>
        </Alert>
      )}

      {s.files.length > 0 && (
        <Card title={`${s.files.length} DICOM-Datei(en) gefunden`} headingRef={filesHeading}>
          <SelectAllNone
            disabled={s.importing}
            onAll={() => set({ selection: new Set(store.get().files.map((f) => f.path)) })}
            onNone={() => set({ selection: new Set() })}
          />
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
          <Button kind="primary" icon="⬆" busy={s.importing} disabled={s.selection.size === 0} onClick={() => runImport()}>
            {` ${s.selection.size} Datei(en) importieren`}
          </Button>
          {s.importing && (
            <div className="importing">
              <div ref={importProgressLine}>
                <Spinner /> {importLine(s.importProgress)}
              </div>
              {s.importProgress && <div className="muted progress-line">{s.importProgress.name}</div>}
              {cancelButton(s.importJob)}
            </div>
          )}
        </Card>
      )}

      {s.results.length > 0 && (
        <section className="card" ref={resultsRef}>
          <h2 ref={resultsHeading}>Ergebnis</h2>
          <Alert type={okCount === s.results.length ? 'success' : 'error'}>
            {okCount}/{s.results.length} erfolgreich hochgeladen
          </Alert>
          <ScrollList label="Ergebnis je Datei">
            {s.results.map((r, i) => (
              <div className="file-item" key={i}>
                <span className={r.ok ? 'chip chip-ok' : 'chip chip-fail'}>{r.ok ? 'OK' : 'Fehler'}</span>
                <span className="file-name" title={r.path}>
                  {r.name}
                </span>
                {r.reason && <span className="result-reason">{r.reason}</span>}
              </div>
            ))}
          </ScrollList>
          {lostToPacs.length > 0 && (
            <Button kind="primary" onClick={() => runImport(lostToPacs)}>
              {`${lostToPacs.length} Datei(en) erneut importieren`}
            </Button>
          )}
        </section>
      )}
    </div>
  );
}
