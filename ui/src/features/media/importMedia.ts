// The media import, study by study: each file of a study copied and
// uploaded as the import mode asks, then the study's files sent to the PACS
// in one send, each moved by its own outcome, and the study logged once.
// Once the PACS did not answer or could not be reached, the studies after
// that one are not tried: their files fail at once, to be imported again.
// The native commands, the portal upload and the file read come in as
// parameters.
import { isCancelled } from '../../lib/bridge';
import type { Commands, DesktopConfig, DicomSendResult, ScanEntry } from '../../lib/commands';
import {
  CANCELLED,
  PACS_HALTED,
  abortedByCancel,
  dicomSendRequest,
  failureText,
  isDicomIndex,
  portalFailureText,
  sendTarget,
  skippedNote,
  type ImportPlan,
} from '../../lib/importPlan';
import { folderLabel, importFolders, type ImportFolders } from '../../lib/importFolders';
import { formatDicomDate, formatPatientName } from '../../lib/format';
import { pathBelow, safeComponent } from '../../lib/paths';
import { portalStatusText, type Portal } from '../../lib/portal';
import type { OnSendEntry } from '../../lib/sendLog';

export interface FileResult {
  name: string;
  path: string;
  ok: boolean;
  reason?: string;
  /** The file left the medium (moved to the history or error folder): it cannot be imported again. */
  moved?: true;
  /** Not sent because the DICOM node did not answer: the file is where it was and may be tried again. */
  pacsLost?: boolean;
  /** Its copy and upload were done before the send: a try again only sends it. */
  prepared?: true;
}

/** What the send log says about a study of the medium; null where the headers do not say. */
export interface StudyDetails {
  patientName: string | null;
  patientId: string | null;
  /** YYYYMMDD */
  studyDate: string | null;
  studyDescription: string | null;
  studyInstanceUid: string | null;
}

/** The ticked files of one study: in the modes with DICOM send they go out in one send. */
export interface MediaStudy {
  files: ScanEntry[];
  details?: StudyDetails | null;
}

/** The native commands, portal calls and file read a media import makes. */
export type MediaImportCalls = Pick<Commands, 'copyFileToDir' | 'dicomSend' | 'moveFilesToDir' | 'makeImportDir'> &
  Pick<Portal, 'uploadDicom'> & {
    /** Reads a whole file as bytes. */
    readFile: (path: string) => Promise<Uint8Array>;
  };

export interface MediaImportJob {
  settings: DesktopConfig;
  plan: ImportPlan;
  /** The folder the files were found in. */
  scanned: string;
  /** The studies to import, in order. */
  studies: MediaStudy[];
  onSendEntry: OnSendEntry;
  calls: MediaImportCalls;
  /** The job id of the import's long commands. */
  jobId: string;
  /** Aborted when the user cancels the import. */
  signal: AbortSignal;
  /** Files whose copy and upload an earlier try did: they are only sent, so the portal gets nothing twice. */
  prepared?: ReadonlySet<string>;
  /** Hears, before each file and before each study's send, how many files are done and which one comes next. */
  onFile?: (done: number, next: ScanEntry) => void;
  /** Hears each result once, as it comes: after each file, or in the modes with a send after its study's send. */
  onResults?: (results: FileResult[]) => void;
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
  if (job.signal.aborted) throw CANCELLED;
  let answer: { ok: boolean; status: number };
  try {
    answer = await calls.uploadDicom(settings, bytes, entry.name, job.signal);
  } catch (err) {
    if (abortedByCancel(err, job.signal)) throw CANCELLED;
    throw `Upload ins Portal fehlgeschlagen: ${portalFailureText(err, settings.backendUrl)}`;
  }
  return answer.ok ? null : `Upload ins Portal fehlgeschlagen: ${portalStatusText(answer.status)}`;
}

/** The steps before the send: copy and upload. A failure that ends the file is returned as its result. */
async function prepareFile(
  job: MediaImportJob,
  entry: ScanEntry,
  under: (dir: string) => Promise<string>,
): Promise<{ failed: FileResult } | { reasons: string[] }> {
  const { settings, plan, calls } = job;
  const failed = (reason: string) => ({ failed: { name: entry.name, path: entry.path, ok: false, reason } });
  const reasons: string[] = [];
  // A cancel lets the step under way end; the file's later steps are not begun.
  if (job.signal.aborted) return failed(CANCELLED);
  if (plan.local) {
    try {
      await calls.copyFileToDir(entry.path, await under(settings.downloadDir ?? ''));
    } catch (err) {
      return failed(`Kopieren fehlgeschlagen: ${failureText(err)}`);
    }
  }
  if (plan.portal) {
    if (job.signal.aborted) return failed(CANCELLED);
    try {
      const refused = await upload(job, entry);
      if (refused) reasons.push(refused);
    } catch (err) {
      return failed(failureText(err));
    }
  }
  return { reasons };
}

/** The send log's words for a study: the patient as the page shows names, the date as DD.MM.YYYY. */
function logDetails(job: MediaImportJob, study: MediaStudy) {
  const d = study.details;
  const single = study.files.length === 1 ? study.files[0].name : null;
  return {
    kind: 'media' as const,
    source: job.scanned,
    patientName: d?.patientName ? formatPatientName(d.patientName) : null,
    patientId: d?.patientId || null,
    studyDate: d?.studyDate ? String(formatDicomDate(d.studyDate)) : null,
    studyDescription: d?.studyDescription || null,
    studyInstanceUid: d?.studyInstanceUid || null,
    // A file without a study is named by its own name.
    fileName: d?.studyInstanceUid ? null : single,
  };
}

/**
 * The send's word on each file, from its errors "{path}: reason": the
 * reason a file failed, undefined for a file sent; null when the counts do
 * not say which files went out.
 */
export function reasonsByFile(files: string[], result: DicomSendResult): ((path: string) => string | undefined) | null {
  const wanted = new Set(files);
  const named = new Map<string, string>();
  for (const error of result.errors) {
    // The longest listed path the text starts with: a path may itself hold ": ".
    let best = '';
    for (let at = error.indexOf(': '); at >= 0; at = error.indexOf(': ', at + 1)) {
      if (wanted.has(error.slice(0, at))) best = error.slice(0, at);
    }
    if (best && !named.has(best)) named.set(best, error.slice(best.length + 2));
  }
  // Nothing sent: every file failed, with its own reason where one names it.
  if (result.sent === 0) return (path) => named.get(path) ?? result.errors[0] ?? 'nichts gesendet';
  // A file counts as sent only when the counts agree with the files named.
  if (result.failed !== named.size || result.sent !== files.length - named.size) return null;
  return (path) => named.get(path);
}

/** Set once the DICOM node did not answer or could not be reached: no further study is sent to it. */
interface Halt {
  pacs: boolean;
}

/**
 * One study: copy and upload file by file, then one `dicom_send` of its
 * files (one association), one result per file and one send-log entry.
 * `done` is how many files of the import came before it; `halt` learns of a
 * DICOM node lost.
 */
async function importStudy(job: MediaImportJob, study: MediaStudy, folders: ImportFolders, done: number, halt: Halt): Promise<FileResult[]> {
  const { plan, scanned } = job;
  const under = (entry: ScanEntry) => async (dir: string) => targetFolder(await folders(dir), scanned, entry.path);
  const ended = new Map<string, FileResult>();
  const reasons = new Map<string, string[]>();
  const notes = new Map<string, string>();
  const moved = new Set<string>();
  const lost = new Set<string>();
  // Files whose copy and upload succeeded.
  const preparedHere = new Set<string>();
  const toSend: ScanEntry[] = [];
  const resultOf = (entry: ScanEntry): FileResult => {
    const early = ended.get(entry.path);
    if (early) return early;
    const result: FileResult = { name: entry.name, path: entry.path, ok: true };
    const why = reasons.get(entry.path) ?? [];
    const note = notes.get(entry.path);
    if (why.length > 0) {
      result.ok = false;
      result.reason = why.join('; ');
    } else if (note) {
      result.reason = note;
    }
    if (moved.has(entry.path)) result.moved = true;
    if (lost.has(entry.path)) result.pacsLost = true;
    if (preparedHere.has(entry.path) && lost.has(entry.path)) result.prepared = true;
    return result;
  };
  // Without a send, each file's result is known once its own steps are done.
  const reported = new Set<string>();
  const report = (entry: ScanEntry) => {
    if (plan.dicom) return;
    reported.add(entry.path);
    job.onResults?.([resultOf(entry)]);
  };

  for (const [i, entry] of study.files.entries()) {
    // After a cancel the rest of the study ends at once, without a word per file.
    if (job.signal.aborted) {
      ended.set(entry.path, { name: entry.name, path: entry.path, ok: false, reason: CANCELLED });
      continue;
    }
    if (plan.local || plan.portal) job.onFile?.(done + i, entry);
    let prepared: Awaited<ReturnType<typeof prepareFile>>;
    try {
      prepared = job.prepared?.has(entry.path) ? { reasons: [] } : await prepareFile(job, entry, under(entry));
    } catch (err) {
      prepared = { failed: { name: entry.name, path: entry.path, ok: false, reason: failureText(err) } };
    }
    if ('failed' in prepared) {
      ended.set(entry.path, prepared.failed);
      report(entry);
      continue;
    }
    reasons.set(entry.path, prepared.reasons);
    if (prepared.reasons.length === 0) preparedHere.add(entry.path);
    if (plan.dicom && isDicomIndex(entry.path)) {
      // The medium's index, no image: it is not sent, and stays where it is.
      notes.set(entry.path, skippedNote([entry.path]) ?? '');
    } else if (plan.dicom) {
      toSend.push(entry);
    }
    report(entry);
  }

  if (toSend.length > 0) {
    // The send's own progress counts from here.
    job.onFile?.(done, toSend[0]);
    for (const [path, outcome] of await sendStudy(job, study, toSend, under, halt)) {
      if (outcome.reason) reasons.get(path)?.push(outcome.reason);
      if (outcome.moved) moved.add(path);
      if (outcome.pacsLost) lost.add(path);
      if (outcome.note) notes.set(path, outcome.note);
    }
  }
  const results = study.files.map(resultOf);
  const rest = results.filter((r) => !reported.has(r.path));
  if (rest.length > 0) job.onResults?.(rest);
  return results;
}

/**
 * Moves each file into its folder (`destOf`; none leaves it where it is):
 * one call per folder, so that a large study costs a few round trips, not
 * one per file. The call carries no job: a study whose send is over goes
 * where its outcome says even when the import is cancelled meanwhile, as a
 * failed ZIP still goes to the error folder. Says which files left the
 * medium; a failed move leaves the file where it was.
 */
async function moveAll(
  job: MediaImportJob,
  files: readonly ScanEntry[],
  destOf: (entry: ScanEntry) => Promise<string | null>,
): Promise<Set<string>> {
  const byFolder = new Map<string, string[]>();
  for (const entry of files) {
    let dir: string | null;
    try {
      dir = await destOf(entry);
    } catch {
      continue; // its folder could not be made: the file stays
    }
    if (dir === null) continue;
    const paths = byFolder.get(dir) ?? [];
    paths.push(entry.path);
    byFolder.set(dir, paths);
  }
  const moved = new Set<string>();
  for (const [dir, paths] of byFolder) {
    let placed: Awaited<ReturnType<MediaImportCalls['moveFilesToDir']>>;
    try {
      // Only a file that really lies in the scanned folder is moved; one a
      // link there leads to from elsewhere is copied and stays where it is.
      placed = await job.calls.moveFilesToDir(paths, dir, job.scanned);
    } catch {
      continue; // nothing of this folder moved
    }
    placed.forEach((p, i) => {
      if (p.path !== null && i < paths.length) moved.add(paths[i]);
    });
  }
  return moved;
}

/** A file's outcome of its study's send. */
interface SendOutcome {
  /** Why it was not sent; none when it was. */
  reason?: string;
  /** It left the medium. */
  moved: boolean;
  /** Not sent because the DICOM node was lost: it stays on the medium, to be sent again. */
  pacsLost?: boolean;
  /** What the row says of a file sent (it was not moved, say). */
  note?: string;
}

/**
 * The send of a study's files: per file the reason it failed (if it did),
 * whether it left the medium and whether the node was lost for it. A send
 * that cannot start (unless cancelled) or that loses the node sets `halt`.
 */
async function sendStudy(
  job: MediaImportJob,
  study: MediaStudy,
  files: ScanEntry[],
  under: (entry: ScanEntry) => (dir: string) => Promise<string>,
  halt: Halt,
): Promise<Map<string, SendOutcome>> {
  const { settings, calls } = job;
  const paths = files.map((f) => f.path);
  const target = sendTarget(settings);
  const details = logDetails(job, study);
  const outcomes = new Map<string, SendOutcome>();
  if (job.signal.aborted) {
    for (const p of paths) outcomes.set(p, { reason: CANCELLED, moved: false });
    return outcomes;
  }
  let result: DicomSendResult;
  try {
    result = await calls.dicomSend(dicomSendRequest(settings, paths), { job: job.jobId });
  } catch (err) {
    // The send could not even start: nothing moves, and the log says why
    // (a send the cancel kept from starting sent nothing to log). Without a
    // cancel the node cannot be reached: no later study is sent to it.
    const reason = failureText(err);
    const cancelled = isCancelled(err);
    if (!cancelled) {
      halt.pacs = true;
      job.onSendEntry({ sent: 0, failed: paths.length, errors: [reason], target, ...details });
    }
    for (const p of paths) outcomes.set(p, { reason: `DICOM-Versand fehlgeschlagen: ${reason}`, moved: false, pacsLost: !cancelled });
    return outcomes;
  }
  job.onSendEntry({ ...result, target, ...details });
  // The node stopped answering: the files not sent by then are not at fault.
  // They stay on the medium, to be sent again, and no later study is sent.
  const lost = !!result.peerLost;
  if (lost) halt.pacs = true;
  const reasonOf = reasonsByFile(paths, result);
  if (reasonOf === null) {
    // Counts that do not say which files went out name none as sent: each stays on the medium.
    for (const p of paths) {
      outcomes.set(p, {
        reason: `DICOM-Versand fehlgeschlagen: Ergebnis nicht eindeutig (${result.sent} von ${paths.length} gesendet)`,
        moved: false,
        pacsLost: lost,
      });
    }
    return outcomes;
  }
  // A file sent goes to the history, one that failed to the error folder; a
  // file a cancel or the lost node kept from going out stays on the medium,
  // to be imported again.
  const destOf = async (entry: ScanEntry) => {
    const failure = reasonOf(entry.path);
    const destDir = failure === undefined ? settings.historyDir : job.signal.aborted || lost ? null : settings.errorDir;
    return destDir ? under(entry)(destDir) : null;
  };
  const moved = await moveAll(job, files, destOf);
  for (const entry of files) {
    const failure = reasonOf(entry.path);
    const gone = moved.has(entry.path);
    outcomes.set(
      entry.path,
      failure === undefined ? { moved: gone } : { reason: `DICOM-Versand fehlgeschlagen: ${failure}`, moved: gone, pacsLost: lost },
    );
  }
  return outcomes;
}

/**
 * Imports the studies one after the other; one result per file, in order.
 * Once the DICOM node did not answer or could not be reached, the studies
 * after that one are not begun: their files fail at once, to be tried again.
 */
export async function runMediaImport(job: MediaImportJob): Promise<FileResult[]> {
  const results: FileResult[] = [];
  const folders = importFolders(job.calls.makeImportDir, folderLabel(job.scanned) || 'Medium');
  const halt: Halt = { pacs: false };
  for (const [i, study] of job.studies.entries()) {
    if (job.signal.aborted || halt.pacs) {
      // Every study not begun, at once: a cancel or a lost node shows the
      // result of a long list without delay.
      const pacsLost = !job.signal.aborted;
      const rest: FileResult[] = job.studies
        .slice(i)
        .flatMap((s) =>
          s.files.map((f) =>
            pacsLost
              ? { name: f.name, path: f.path, ok: false, reason: PACS_HALTED, pacsLost: true }
              : { name: f.name, path: f.path, ok: false, reason: CANCELLED },
          ),
        );
      results.push(...rest);
      job.onResults?.(rest);
      break;
    }
    let done: FileResult[];
    try {
      done = await importStudy(job, study, folders, results.length, halt);
    } catch (err) {
      done = study.files.map((f) => ({ name: f.name, path: f.path, ok: false, reason: failureText(err) }));
      job.onResults?.(done);
    }
    results.push(...done);
  }
  return results;
}
