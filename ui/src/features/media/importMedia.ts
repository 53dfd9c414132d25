// The media import: each selected file copied, uploaded, sent, moved and
// logged as the import mode asks, one after the other. The native commands,
// the portal upload and the file read come in as parameters.
import type { Commands, DesktopConfig, DicomSendResult, ScanEntry } from '../../lib/commands';
import {
  CANCELLED,
  PACS_HALTED,
  dicomSendRequest,
  failureText,
  isDicomIndex,
  portalFailureText,
  sendTarget,
  skippedNote,
  stepFailureText,
  type ImportPlan,
} from '../../lib/importPlan';
import { folderLabel, importFolders, type ImportFolders } from '../../lib/importFolders';
import { pathBelow, safeComponent } from '../../lib/paths';
import { portalStatusText, type Portal } from '../../lib/portal';
import type { OnSendEntry } from '../../lib/sendLog';

export interface FileResult {
  name: string;
  path: string;
  ok: boolean;
  reason?: string;
  /** Not sent because the DICOM node did not answer: the file is where it was and may be tried again. */
  pacsLost?: boolean;
}

/** The native commands, portal calls and file read a media import makes. */
export type MediaImportCalls = Pick<Commands, 'copyFileToDir' | 'dicomSend' | 'moveToDir' | 'makeImportDir'> &
  Pick<Portal, 'uploadDicom'> & {
    /** Reads a whole file as bytes. */
    readFile: (path: string) => Promise<Uint8Array>;
  };

export interface MediaImportJob {
  settings: DesktopConfig;
  plan: ImportPlan;
  /** The folder the files were found in. */
  scanned: string;
  /** The files to import, in order. */
  files: ScanEntry[];
  onSendEntry: OnSendEntry;
  calls: MediaImportCalls;
  /** The job id of the import's long commands. */
  jobId: string;
  /** Aborted when the user cancels the import. */
  signal: AbortSignal;
  /** Hears, before each file, how many are done and which one comes next. */
  onFile?: (done: number, next: ScanEntry) => void;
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
async function upload(job: MediaImportJob, entry: ScanEntry): Promise<string | null> {
  const { settings, calls } = job;
  let bytes: Uint8Array;
  try {
    bytes = await calls.readFile(entry.path);
  } catch (err) {
    throw `Datei konnte nicht gelesen werden: ${failureText(err)}`;
  }
  let answer: { ok: boolean; status: number };
  try {
    if (job.signal.aborted) throw CANCELLED;
    answer = await calls.uploadDicom(settings, bytes, entry.name, job.signal);
  } catch (err) {
    const reason = stepFailureText(err, job.signal, (e) => portalFailureText(e, settings.backendUrl));
    throw reason === CANCELLED ? CANCELLED : `Upload ins Portal fehlgeschlagen: ${reason}`;
  }
  return answer.ok ? null : `Upload ins Portal fehlgeschlagen: ${portalStatusText(answer.status)}`;
}

/** One file: OK only when every action it needed succeeded. `halt` learns of a DICOM node lost. */
async function importFile(job: MediaImportJob, entry: ScanEntry, folders: ImportFolders, halt: { pacs: boolean }): Promise<FileResult> {
  const { settings, plan, scanned, calls } = job;
  // The import's own folder, and in it the file's folders on the medium.
  const under = async (dir: string) => targetFolder(await folders(dir), scanned, entry.path);
  const failed = (reason: string): FileResult => ({ name: entry.name, path: entry.path, ok: false, reason });
  const reasons: string[] = [];
  const notes: string[] = [];
  // A cancel lets the step under way end; the file's later steps are not begun.
  const cancelled = () => job.signal.aborted;
  if (cancelled()) return failed(CANCELLED);
  if (plan.local) {
    try {
      await calls.copyFileToDir(entry.path, await under(settings.downloadDir ?? ''));
    } catch (err) {
      return failed(`Kopieren fehlgeschlagen: ${failureText(err)}`);
    }
  }
  if (plan.portal) {
    if (cancelled()) return failed(CANCELLED);
    try {
      const refused = await upload(job, entry);
      if (refused) reasons.push(refused);
    } catch (err) {
      return failed(failureText(err));
    }
  }
  if (plan.dicom && isDicomIndex(entry.path)) {
    // The medium's index, no image: it is not sent, and stays where it is.
    notes.push(skippedNote([entry.path]) ?? '');
  } else if (plan.dicom) {
    if (cancelled()) return failed(CANCELLED);
    let result: DicomSendResult;
    try {
      result = await calls.dicomSend(dicomSendRequest(settings, [entry.path]), { job: job.jobId });
    } catch (err) {
      // No association: the node cannot be reached (unless the call was cancelled).
      if (cancelled()) return failed(`DICOM-Versand fehlgeschlagen: ${failureText(err)}`);
      halt.pacs = true;
      return { ...failed(`DICOM-Versand fehlgeschlagen: ${failureText(err)}`), pacsLost: true };
    }
    const sent = result.sent > 0;
    // A file the node did not answer for is not at fault: it stays where it
    // is, to be sent again.
    const lost = !sent && !!result.peerLost;
    if (lost) halt.pacs = true;
    const destDir = lost ? null : sent ? settings.historyDir : settings.errorDir;
    // Only a file that really lies in the scanned folder is moved; one a
    // link there leads to elsewhere is copied and stays where it is.
    if (destDir) await under(destDir).then((dir) => calls.moveToDir(entry.path, dir, scanned)).catch(() => {});
    job.onSendEntry({ ...result, target: sendTarget(settings), kind: 'media', source: scanned, fileName: entry.name });
    if (!sent) reasons.push(`DICOM-Versand fehlgeschlagen: ${result.errors[0] ?? 'nichts gesendet'}`);
    if (lost) return { ...failed(reasons.join('; ')), pacsLost: true };
  }
  if (reasons.length > 0) return failed(reasons.join('; '));
  return notes.length > 0
    ? { name: entry.name, path: entry.path, ok: true, reason: notes.join('; ') }
    : { name: entry.name, path: entry.path, ok: true };
}

/**
 * Imports the files one after the other; one result per file, in order. Once
 * the DICOM node did not answer or could not be reached, the files after it
 * are not tried: each fails at once, to be tried again later.
 */
export async function runMediaImport(job: MediaImportJob): Promise<FileResult[]> {
  const results: FileResult[] = [];
  const folders = importFolders(job.calls.makeImportDir, folderLabel(job.scanned) || 'Medium');
  const halt = { pacs: false };
  for (const entry of job.files) {
    if (halt.pacs) {
      results.push({ name: entry.name, path: entry.path, ok: false, reason: PACS_HALTED, pacsLost: true });
      continue;
    }
    job.onFile?.(results.length, entry);
    try {
      results.push(await importFile(job, entry, folders, halt));
    } catch (err) {
      results.push({ name: entry.name, path: entry.path, ok: false, reason: failureText(err) });
    }
  }
  return results;
}
