// The media import: scan a folder, tick files, import them file by file.
import { useEffect, useRef, useState } from 'react';
import type { OnSendEntry } from '../../app/App';
import { Alert, Button, Card } from '../../components/ui';
import { chooseFolder, invoke, type DesktopConfig, type DicomSendResult } from '../../lib/bridge';
import { formatFileSize } from '../../lib/format';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import { dicomSendRequest, failureText, isConnected, planImport, sendTarget } from '../../lib/importPlan';

interface ScanEntry {
  path: string;
  name: string;
  size: number;
}

interface FileResult {
  name: string;
  ok: boolean;
}

/** The folders between the scanned folder and the file ("" when it lies directly in it). */
export function relativeFolder(scanned: string, filePath: string): string {
  const base = scanned.endsWith('/') ? scanned : `${scanned}/`;
  if (!filePath.startsWith(base)) return '';
  const rest = filePath.slice(base.length);
  const slash = rest.lastIndexOf('/');
  return slash < 0 ? '' : rest.slice(0, slash);
}

async function upload(settings: DesktopConfig, entry: ScanEntry): Promise<boolean> {
  const { readFile } = await import('../../lib/fs');
  const bytes = await readFile(entry.path);
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: 'application/dicom' }), entry.name);
  const res = await fetch(`${settings.backendUrl}/api/import/dicom`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${settings.backendToken}` },
    body: form,
  });
  return res.ok;
}

export function MediaTab({ settings, onSendEntry }: { settings: DesktopConfig; onSendEntry: OnSendEntry }) {
  const [path, setPath] = useState('');
  const [scanning, setScanning] = useState(false);
  const [files, setFiles] = useState<ScanEntry[]>([]);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [importing, setImporting] = useState(false);
  const [results, setResults] = useState<FileResult[]>([]);
  const [message, setMessage] = useState('');
  const [scannedPath, setScannedPath] = useState('');
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const mode = effectiveMode(settings.importMode);

  const pick = async () => {
    try {
      const folder = await chooseFolder('Verzeichnis auswählen');
      if (folder !== null) setPath(folder);
    } catch (err) {
      setMessage(failureText(err));
    }
  };

  const scan = async () => {
    if (!path) return;
    setMessage('');
    setScanning(true);
    setFiles([]);
    setSelection(new Set());
    setResults([]);
    try {
      const found = await invoke<ScanEntry[]>('scan_media_for_dicom', { path });
      setScannedPath(path);
      setFiles(found);
      setSelection(new Set(found.map((f) => f.path)));
    } catch (err) {
      setMessage(`Scan fehlgeschlagen: ${failureText(err)}`);
    } finally {
      setScanning(false);
    }
  };

  const toggle = (p: string) =>
    setSelection((s) => {
      const next = new Set(s);
      if (next.has(p)) next.delete(p);
      else next.add(p);
      return next;
    });

  const runImport = async () => {
    const plan = planImport(settings);
    if ('message' in plan) {
      setMessage(plan.message);
      return;
    }
    setImporting(true);
    setResults([]);
    setMessage('');
    const collected: FileResult[] = [];
    // Files keep the folders they had below the scanned folder, so that two
    // files of the same name never replace each other.
    const under = (dir: string | null | undefined, entry: ScanEntry) => {
      const folder = relativeFolder(scannedPath, entry.path);
      return folder ? `${dir}/${folder}` : dir;
    };
    for (const entry of files.filter((f) => selection.has(f.path))) {
      let ok = true;
      try {
        if (plan.local) await invoke('copy_file_to_dir', { src: entry.path, destDir: under(settings.downloadDir, entry) });
        if (plan.portal) ok = await upload(settings, entry);
        if (plan.dicom) {
          const result = await invoke<DicomSendResult>('dicom_send', { request: dicomSendRequest(settings, [entry.path]) });
          ok = result.sent > 0;
          const destDir = ok ? settings.historyDir : settings.errorDir;
          if (destDir) await invoke('move_to_dir', { src: entry.path, destDir: under(destDir, entry) }).catch(() => {});
          onSendEntry({ ...result, target: sendTarget(settings) });
        }
      } catch {
        ok = false;
      }
      collected.push({ name: entry.name, ok });
    }
    if (!mounted.current) return;
    setResults(collected);
    setImporting(false);
  };

  const okCount = results.filter((r) => r.ok).length;
  return (
    <div>
      {!isConnected(settings) && mode !== 'local' && mode !== 'dicom' && (
        <Alert>⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".</Alert>
      )}
      {message && <Alert type="error">{message}</Alert>}

      <Card title="Verzeichnis scannen">
        <div className="folder-input field">
          <input
            aria-label="Pfad"
            type="text"
            value={path}
            placeholder="Pfad zu CD, USB oder Ordner …"
            onChange={(e) => setPath(e.target.value)}
          />
          <Button kind="secondary" onClick={pick}>
            📁 Auswählen
          </Button>
        </div>
        <Button kind="primary" icon="🔍" busy={scanning} disabled={!path} onClick={scan}>
          Scannen
        </Button>
      </Card>

      {files.length > 0 && (
        <Card title={`${files.length} DICOM-Datei(en) gefunden`}>
          <div className="file-list">
            {files.map((f) => (
              <label className="file-item" key={f.path}>
                <input type="checkbox" checked={selection.has(f.path)} onChange={() => toggle(f.path)} />
                <span className="file-name" title={f.path}>
                  {f.name}
                </span>
                <span className="muted">{formatFileSize(f.size)}</span>
              </label>
            ))}
          </div>
          <p className="muted mode-line">Modus: {modeInfo(mode)?.label}</p>
          <Button kind="primary" icon="⬆" busy={importing} disabled={selection.size === 0} onClick={runImport}>
            {` ${selection.size} Datei(en) importieren`}
          </Button>
        </Card>
      )}

      {results.length > 0 && (
        <Card title="Ergebnis">
          <Alert type={okCount === results.length ? 'success' : 'error'}>
            {okCount}/{results.length} erfolgreich hochgeladen
          </Alert>
          <div className="file-list">
            {results.map((r, i) => (
              <div className="file-item" key={i}>
                <span className={r.ok ? 'chip chip-ok' : 'chip chip-fail'}>{r.ok ? 'OK' : 'Fehler'}</span>
                {r.name}
              </div>
            ))}
          </div>
        </Card>
      )}
    </div>
  );
}
