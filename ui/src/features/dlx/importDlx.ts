// One DLX import run: the portal job, then each selected study downloaded,
// and for a DICOM send unpacked, sent, moved and logged. The run reports to
// a store, so that the screen can follow it, leave it and come back to it.
// The native commands and portal calls come in as parameters.
import { isCancelled } from '../../lib/bridge';
import type { Commands, DesktopConfig, DicomSendResult } from '../../lib/commands';
import type { Progress } from '../../lib/progress';
import { formatDicomDate, formatPatientName } from '../../lib/format';
import {
  CANCELLED,
  PACS_HALTED,
  dicomSendRequest,
  failureText,
  portalFailureText,
  sendableFiles,
  sendTarget,
  skippedNote,
  unlistedNote,
  stepFailureText,
  unsentResult,
  type ImportPlan,
} from '../../lib/importPlan';
import { importFolders, type ImportFolders } from '../../lib/importFolders';
import { pathBelow, safeComponent } from '../../lib/paths';
import { studyDownload, type Portal } from '../../lib/portal';
import type { OnSendEntry, SendDetails } from '../../lib/sendLog';
import { studyLabel, type DataItem } from './dlx';

/** The native commands and portal calls a DLX import makes. */
export type DlxImportCalls = Pick<
  Commands,
  | 'dlxDownloadToFile'
  | 'extractDicomZip'
  | 'dicomSend'
  | 'removeExtractedFiles'
  | 'moveToDir'
  | 'makeImportDir'
  | 'removeRunDir'
> &
  Pick<Portal, 'startDlxJob'>;

export interface StudyOutcome {
  id: string;
  label: string;
  ok: boolean;
  reason?: string;
  /** Not (wholly) sent because the DICOM node did not answer: worth trying again. */
  pacsLost?: boolean;
}

/** The step of a study under way; progress reports of other stages are not shown for it. */
export type StudyStep = 'download' | 'extract' | 'send';

export interface DlxRun {
  /** Also the job id of the run's long commands. */
  id: string;
  /** The studies being imported, by `studyKey`. */
  keys: string[];
  total: number;
  done: number;
  /** The study under way; `progress` is the last report of its step (the download's bytes or wait among them). */
  current: { label: string; step: StudyStep; progress: Progress | null } | null;
  /** Whether studies are downloaded at all (not in the portal-only modes). */
  processing: boolean;
  finished: boolean;
  /** Cancel was asked for (the run may still be finishing its current step). */
  cancelled: boolean;
  portalStarted: boolean;
  studies: StudyOutcome[];
  errors: string[];
  /** What a new run of some of its studies needs: the source, its access, the studies. */
  source?: { base: string; accessToken: string; items: DataItem[] };
}

/** Two imports of one study must not run at once; this names the study for that. */
export function studyKey(item: DataItem): string {
  return safeComponent(item.studyInstanceUID || item.id);
}

/** "Wird bereits importiert: …" for the selected studies that a running import holds; null when none. */
export function refusalFor(items: DataItem[], runs: DlxRun[]): string | null {
  const busy = new Set(runs.filter((r) => !r.finished).flatMap((r) => r.keys));
  const held = items.filter((i) => busy.has(studyKey(i)));
  if (held.length === 0) return null;
  return (
    `Wird bereits importiert: ${held.map((i) => studyLabel(i, i.id)).join('; ')}. ` +
    'Eine Studie kann erst wieder importiert werden, wenn ihr laufender Import beendet ist.'
  );
}

/** A run id: unique among the runs of this and earlier page starts, and a safe name. */
export function newRunId(now = Date.now()): string {
  return `run-${now.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

export function newRun(id: string, items: DataItem[], plan: ImportPlan, source?: { base: string; accessToken: string }): DlxRun {
  return {
    ...(source ? { source: { ...source, items } } : {}),
    id,
    keys: items.map(studyKey),
    total: items.length,
    done: 0,
    current: null,
    processing: plan.local || plan.dicom,
    finished: false,
    cancelled: false,
    portalStarted: false,
    studies: [],
    errors: [],
  };
}

/** The work folder of DLX imports: below the temporary, else the download directory. */
export function workFolder(settings: DesktopConfig): string {
  return pathBelow(settings.tmpDir || settings.downloadDir || '.', 'dlx-tmp');
}

export interface DlxImportJob {
  run: DlxRun;
  settings: DesktopConfig;
  plan: ImportPlan;
  base: string;
  accessToken: string;
  items: DataItem[];
  onSendEntry: OnSendEntry;
  /** Applies a change to this run's state. */
  update: (change: (run: DlxRun) => DlxRun) => void;
  calls: DlxImportCalls;
  /** Aborted when the user cancels the import (the job id is the run's id). */
  signal: AbortSignal;
}

function hostOf(base: string): string {
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}

/** Why a send that was made did not send the whole study. */
function sendShortfall(result: DicomSendResult): string {
  if (result.sent + result.failed === 0) return 'Keine Datei gesendet';
  const first = result.errors[0] ? `: ${result.errors[0]}` : '';
  const more = result.errors.length > 1 ? ` (und ${result.errors.length - 1} weitere)` : '';
  return `${result.failed} von ${result.sent + result.failed} Datei(en) nicht gesendet${first}${more}`;
}

/** A progress report for the run: kept when it belongs to the step of the study under way. */
export function withProgress(run: DlxRun, progress: Progress): DlxRun {
  if (run.finished || !run.current || progress.stage !== run.current.step) return run;
  return { ...run, current: { ...run.current, progress } };
}

export async function runDlxImport(job: DlxImportJob): Promise<void> {
  const { settings, plan, items, base, calls, signal } = job;
  const patch = (p: Partial<DlxRun>) => job.update((r) => ({ ...r, ...p }));
  const errors: string[] = [];
  const studies: StudyOutcome[] = [];

  if (plan.portal) {
    try {
      if (signal.aborted) throw CANCELLED;
      await calls.startDlxJob(
        settings,
        {
          baseUrl: base,
          jwt: job.accessToken,
          studies: items.map((i) => ({ id: i.id, label: studyLabel(i, i.id) })),
        },
        signal,
      );
      patch({ portalStarted: true });
    } catch (err) {
      const reason = stepFailureText(err, signal, (e) => portalFailureText(e, settings.backendUrl));
      errors.push(`Import ins Portal konnte nicht gestartet werden: ${reason}`);
      patch({ errors: [...errors] });
    }
  }

  if (plan.local || plan.dicom) {
    // The run's files in the download, history and error folders go into a
    // folder of the run's own there.
    const folders = importFolders(calls.makeImportDir, items.length === 1 ? `DLX_${studyKey(items[0])}` : `DLX_${items.length}_Studien`);
    // Each run has a work folder of its own, so two runs never share a file.
    let runDir = '';
    // A failed study's ZIP that found no place in the error folder is kept in the work folder.
    const kept = { zips: 0 };
    try {
      runDir = pathBelow(workFolder(settings), job.run.id);
    } catch (err) {
      errors.push(failureText(err));
    }
    // Set once the DICOM node did not answer or could not be reached: the
    // studies after that one fail at once, to be tried again later.
    const halt = { pacs: false };
    for (const item of items) {
      const label = studyLabel(item, item.id);
      let outcome: StudyOutcome;
      try {
        if (!runDir) throw 'Kein Arbeitsverzeichnis';
        // Once cancelled, no further study is begun.
        if (signal.aborted) throw CANCELLED;
        if (halt.pacs) throw PACS_HALTED;
        outcome = { id: item.id, label, ...(await importStudy(job, item, label, runDir, folders, kept, halt)) };
      } catch (err) {
        outcome = { id: item.id, label, ok: false, reason: failureText(err), ...(halt.pacs ? { pacsLost: true } : {}) };
      }
      studies.push(outcome);
      if (!outcome.ok) errors.push(`${label}: ${outcome.reason}`);
      patch({ done: studies.length, studies: [...studies], errors: [...errors] });
    }
    // The run's work folder is the program's own: it goes with all that is left
    // in it, unless it keeps the ZIP of a failed study (then only what is empty goes).
    if (runDir && kept.zips > 0) await calls.removeExtractedFiles(runDir, []).catch(() => {});
    else if (runDir) await calls.removeRunDir(runDir).catch(() => {});
    // An import folder that received nothing (every download failed) does not stay behind.
    if (plan.local && !plan.dicom && studies.some((s) => !s.ok)) {
      for (const folder of await folders.made()) await calls.removeExtractedFiles(folder, []).catch(() => {});
    }
  }
  patch({ finished: true, current: null, cancelled: signal.aborted });
}

/** Moves the ZIP into the run's folder below `parent`; a failure leaves it where it is (false). */
async function moveInto(job: DlxImportJob, folders: ImportFolders, zipPath: string, parent: string): Promise<boolean> {
  return folders(parent)
    .then((dir) => job.calls.moveToDir(zipPath, dir))
    .then(
      () => true,
      () => false,
    );
}

/** One study: done only when every action it needed succeeded. */
async function importStudy(
  job: DlxImportJob,
  item: DataItem,
  label: string,
  runDir: string,
  folders: ImportFolders,
  kept: { zips: number },
  halt: { pacs: boolean },
): Promise<{ ok: boolean; reason?: string; pacsLost?: boolean }> {
  const { settings, plan, calls, signal } = job;
  const opts = { job: job.run.id };
  const step = (s: StudyStep) =>
    job.update((r) => (r.current?.label !== label ? r : { ...r, current: { label, step: s, progress: null } }));
  const zipName = `dlx-${studyKey(item)}.zip`;
  const outputDir = plan.dicom ? runDir : await folders(settings.downloadDir ?? '');
  pathBelow(outputDir, zipName);

  // The download reports how much has arrived, or that the source asked to
  // wait, as the job's progress (see withProgress).
  job.update((r) => ({ ...r, current: { label, step: 'download', progress: null } }));
  const zipPath = await calls.dlxDownloadToFile(
    { ...studyDownload(job.base, job.accessToken, item.id), outputDir, filename: zipName },
    opts,
  );
  if (!plan.dicom) return { ok: true };
  // Until it is placed or wholly sent, the ZIP is the study's one copy here.
  kept.zips += 1;

  const details: SendDetails = {
    kind: 'dlx',
    source: hostOf(job.base),
    patientName: item.patientsName ? formatPatientName(item.patientsName) : null,
    studyDate: item.date ? String(formatDicomDate(item.date)) : null,
    studyDescription: item.description || null,
  };
  const target = sendTarget(settings);
  const studyDir = pathBelow(runDir, safeComponent(item.id));
  let files: string[];
  let unlisted: number | null;
  let images: { send: string[]; skipped: string[] };
  try {
    // A study cancelled once its ZIP is here ends as a failed one: the ZIP goes where theirs go.
    if (signal.aborted) throw CANCELLED;
    step('extract');
    ({ files, unlisted } = await calls.extractDicomZip(zipPath, studyDir, opts));
    // A DICOMDIR is the medium's index, no image: it is not sent.
    images = sendableFiles(files);
    if (images.send.length === 0) throw 'Keine DICOM-Dateien im ZIP-Container gefunden';
  } catch (err) {
    const reason = failureText(err);
    if (settings.errorDir && (await moveInto(job, folders, zipPath, settings.errorDir))) kept.zips -= 1;
    job.onSendEntry({ target, sent: 0, failed: 1, errors: [reason], ...details });
    return { ok: false, reason };
  }

  let result: DicomSendResult;
  try {
    if (signal.aborted) {
      result = unsentResult(images.send);
    } else {
      step('send');
      result = await calls.dicomSend(dicomSendRequest(settings, images.send), opts);
    }
  } catch (err) {
    // No association: the node cannot be reached (unless the call was cancelled).
    if (!isCancelled(err)) halt.pacs = true;
    throw err;
  } finally {
    // The unpacked copy has served its purpose; the ZIP keeps the study.
    await calls.removeExtractedFiles(studyDir, files).catch(() => {});
  }
  // The unpacked files are gone: each is named as it is in the study's ZIP.
  result = { ...result, errors: result.errors.map((e) => namedInStudy(e, studyDir)) };
  const lost = !!result.peerLost && result.failed > 0;
  if (lost) halt.pacs = true;
  // A send cut short by a cancel or a lost node is a failed study: its ZIP,
  // which still holds the files not sent, never goes to the history.
  const cutShort = (signal.aborted || lost) && result.failed > 0;
  const destDir =
    result.sent > 0 && settings.historyDir && !cutShort
      ? settings.historyDir
      : result.failed > 0 && settings.errorDir
        ? settings.errorDir
        : null;
  const placed = destDir ? await moveInto(job, folders, zipPath, destDir) : false;
  // A study not wholly sent keeps its ZIP, in the error folder or else here.
  if (placed || (result.sent > 0 && result.failed === 0)) kept.zips -= 1;
  job.onSendEntry({ ...result, target, ...details });
  if (result.sent > 0 && result.failed === 0) {
    const note = [skippedNote(images.skipped), unlistedNote(unlisted)].filter((n) => n !== null).join(' ');
    return note ? { ok: true, reason: note } : { ok: true };
  }
  return lost ? { ok: false, reason: sendShortfall(result), pacsLost: true } : { ok: false, reason: sendShortfall(result) };
}

/** A send's text about an unpacked file, with the file named by its place in the study instead. */
export function namedInStudy(error: string, studyDir: string): string {
  for (const separator of ['/', '\\']) {
    const prefix = studyDir.endsWith(separator) ? studyDir : `${studyDir}${separator}`;
    if (error.startsWith(prefix)) return error.slice(prefix.length);
  }
  return error;
}
