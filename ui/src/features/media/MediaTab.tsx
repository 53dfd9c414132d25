// The media import: scan a folder, tick files, import them file by file.
// Its state lives above the tabs: a running import goes on while another tab
// is open, and its results are there on return.
import { useEffect, useRef } from 'react';
import { Alert, Button, Card } from '../../components/ui';
import { chooseFolder, invoke, type DesktopConfig, type DicomSendResult } from '../../lib/bridge';
import { formatFileSize } from '../../lib/format';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import {
  dicomSendRequest,
  failureText,
  isConnected,
  isDicomIndex,
  planImport,
  portalFailureText,
  sendTarget,
  skippedNote,
  type ImportPlan,
} from '../../lib/importPlan';
import { pathBelow, safeComponent } from '../../lib/paths';
import type { OnSendEntry } from '../../lib/sendLog';
import { createStore, useStore, type Store } from '../../lib/store';

export interface ScanEntry {
  path: string;
  name: string;
  size: number;
}

export interface FileResult {
  name: string;
  path: string;
  ok: boolean;
  reason?: string;
}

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

/** The folders between the scanned folder and the file (none when it lies directly in it). */
export function relativeFolders(scanned: string, filePath: string): string[] {
  const base = /[\\/]$/.test(scanned) ? scanned : `${scanned}/`;
  const sameBase = filePath.startsWith(base) || filePath.startsWith(`${base.slice(0, -1)}\\`);
  if (!sameBase) return [];
  const parts = filePath.slice(base.length).split(/[\\/]/).filter((p) => p !== '');
  return parts.slice(0, -1);
}

/**
 * `dir` with the file's folders below the scanned folder, so that two files
 * of the same name never replace each other; each folder name of the medium
 * becomes one safe name.
 */
export function targetFolder(dir: string, scanned: string, filePath: string): string {
  const folders = relativeFolders(scanned, filePath).map(safeComponent);
  return folders.length === 0 ? dir : pathBelow(dir, ...folders);
}

/**
 * Uploads one file to the portal. A refusal (non-2xx) is returned, and the
 * file's later steps still run; an unreadable file or an unreachable portal
 * throws, and they do not.
 */
async function upload(settings: DesktopConfig, entry: ScanEntry): Promise<string | null> {
  const { readFile } = await import('../../lib/fs');
  let bytes: Uint8Array;
  try {
    bytes = await readFile(entry.path);
  } catch (err) {
    throw `Datei konnte nicht gelesen werden: ${failureText(err)}`;
  }
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: 'application/dicom' }), entry.name);
  let res: Response;
  try {
    res = await fetch(`${settings.backendUrl}/api/import/dicom`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${settings.backendToken}` },
      body: form,
    });
  } catch (err) {
    throw `Upload ins Portal fehlgeschlagen: ${portalFailureText(err, settings.backendUrl)}`;
  }
  return res.ok ? null : `Upload ins Portal fehlgeschlagen: HTTP ${res.status}`;
}

/** One file: OK only when every action it needed succeeded. */
async function importFile(
  settings: DesktopConfig,
  plan: ImportPlan,
  scanned: string,
  entry: ScanEntry,
  onSendEntry: OnSendEntry,
): Promise<FileResult> {
  const under = (dir: string) => targetFolder(dir, scanned, entry.path);
  const failed = (reason: string): FileResult => ({ name: entry.name, path: entry.path, ok: false, reason });
  const reasons: string[] = [];
  const notes: string[] = [];
  if (plan.local) {
    try {
      await invoke('copy_file_to_dir', { src: entry.path, destDir: under(settings.downloadDir ?? '') });
    } catch (err) {
      return failed(`Kopieren fehlgeschlagen: ${failureText(err)}`);
    }
  }
  if (plan.portal) {
    try {
      const refused = await upload(settings, entry);
      if (refused) reasons.push(refused);
    } catch (err) {
      return failed(failureText(err));
    }
  }
  if (plan.dicom && isDicomIndex(entry.path)) {
    // The medium's index, no image: it is not sent, and stays where it is.
    notes.push(skippedNote([entry.path]) ?? '');
  } else if (plan.dicom) {
    let result: DicomSendResult;
    try {
      result = await invoke<DicomSendResult>('dicom_send', { request: dicomSendRequest(settings, [entry.path]) });
    } catch (err) {
      return failed(`DICOM-Versand fehlgeschlagen: ${failureText(err)}`);
    }
    const sent = result.sent > 0;
    const destDir = sent ? settings.historyDir : settings.errorDir;
    if (destDir) await invoke('move_to_dir', { src: entry.path, destDir: under(destDir) }).catch(() => {});
    onSendEntry({ ...result, target: sendTarget(settings), kind: 'media', source: scanned, fileName: entry.name });
    if (!sent) reasons.push(`DICOM-Versand fehlgeschlagen: ${result.errors[0] ?? 'nichts gesendet'}`);
  }
  if (reasons.length > 0) return failed(reasons.join('; '));
  return notes.length > 0
    ? { name: entry.name, path: entry.path, ok: true, reason: notes.join('; ') }
    : { name: entry.name, path: entry.path, ok: true };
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
      const found = await invoke<ScanEntry[]>('scan_media_for_dicom', { path });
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
    const collected: FileResult[] = [];
    for (const entry of files.filter((f) => selection.has(f.path))) {
      try {
        collected.push(await importFile(settings, plan, scannedPath, entry, onSendEntry));
      } catch (err) {
        collected.push({ name: entry.name, path: entry.path, ok: false, reason: failureText(err) });
      }
    }
    set({ results: collected, importing: false });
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
