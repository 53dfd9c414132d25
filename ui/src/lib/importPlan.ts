// Which import actions run for the configured mode, shared by the DLX and
// the media import.
import type { DesktopConfig, DicomSendRequest } from './commands';
import { effectiveMode } from './importModes';

export interface ImportPlan {
  portal: boolean; // portal job (DLX) or upload (media)
  local: boolean; // copy into downloadDir
  dicom: boolean; // DICOM send
}

const WANTS: Record<string, { portal: boolean; local: boolean; dicom: boolean }> = {
  portal: { portal: true, local: false, dicom: false },
  local: { portal: false, local: true, dicom: false },
  portal_local: { portal: true, local: true, dicom: false },
  portal_dicom: { portal: true, local: false, dicom: true },
  dicom: { portal: false, local: false, dicom: true },
};

export function isConnected(s: DesktopConfig): boolean {
  return !!s.backendUrl && !!s.backendToken;
}

/** The actions that can run, or the mode's message when none can. */
export function planImport(s: DesktopConfig): ImportPlan | { message: string } {
  const mode = effectiveMode(s.importMode);
  const wants = WANTS[mode] ?? WANTS.portal;
  const plan = {
    portal: wants.portal && isConnected(s),
    local: wants.local && !!s.downloadDir,
    dicom: wants.dicom && !!s.dicomAet && !!s.dicomHost,
  };
  if (plan.portal || plan.local || plan.dicom) return plan;
  if (mode === 'local') {
    return { message: 'Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen.' };
  }
  if (mode === 'dicom') {
    return { message: 'Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen.' };
  }
  return { message: 'Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen.' };
}

export function dicomPort(s: DesktopConfig): number {
  return s.dicomPort || 104;
}

/** "{dicomAet}@{dicomHost}:{dicomPort}" for the send log. */
export function sendTarget(s: DesktopConfig): string {
  return `${s.dicomAet}@${s.dicomHost}:${dicomPort(s)}`;
}

export function dicomSendRequest(s: DesktopConfig, files: string[]): DicomSendRequest {
  return {
    files,
    aet: s.dicomAet ?? '',
    host: s.dicomHost ?? '',
    port: dicomPort(s),
    localAet: s.localAet || null,
  };
}

/** The text of a failure: a command's error string, or an Error's message. */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** True for a DICOMDIR index file: it describes a medium and is no image to send. */
export function isDicomIndex(path: string): boolean {
  const name = path.split(/[\\/]/).pop() ?? '';
  return name.toUpperCase() === 'DICOMDIR';
}

/** The files of a send list that go to the DICOM node, and the index files left out. */
export function sendableFiles(paths: string[]): { send: string[]; skipped: string[] } {
  return { send: paths.filter((p) => !isDicomIndex(p)), skipped: paths.filter(isDicomIndex) };
}

/** The note on a result that says which index files were not sent. */
export function skippedNote(skipped: string[]): string | null {
  if (skipped.length === 0) return null;
  return skipped.length === 1
    ? 'DICOMDIR (Verzeichnisdatei des Datenträgers) nicht gesendet: sie enthält keine Bilder.'
    : `${skipped.length} DICOMDIR-Dateien (Verzeichnisdateien) nicht gesendet: sie enthalten keine Bilder.`;
}

/** The note on a result that says how many files were sent that the DICOMDIR does not list. */
export function unlistedNote(unlisted: number | null): string | null {
  if (!unlisted) return null;
  return unlisted === 1
    ? '1 DICOM-Datei, die das DICOMDIR nicht aufführt, wurde mitgesendet.'
    : `${unlisted} DICOM-Dateien, die das DICOMDIR nicht aufführt, wurden mitgesendet.`;
}

/**
 * The text of a failed request to the practice portal. The browser reports an
 * unreachable server (refused, unknown host, blocked) only as a TypeError in
 * its own words and language; the page says it in German.
 */
export function portalFailureText(e: unknown, backendUrl: string | null | undefined): string {
  if (e instanceof TypeError) return `Portal nicht erreichbar (${backendUrl ?? ''})`;
  return failureText(e);
}

/**
 * Why a study or file was not sent: the DICOM node could not be reached or
 * did not answer for an earlier one, and is not tried again in this import.
 */
export const PACS_HALTED = 'PACS antwortet nicht — Import angehalten';

/** Why a study or file was not imported: the import was cancelled before its turn. */
export const CANCELLED = 'Import abgebrochen';

/** The send result of files the import was cancelled before sending, in the send command's words. */
export function unsentResult(files: string[]): { sent: number; failed: number; errors: string[] } {
  return { sent: 0, failed: files.length, errors: files.map((f) => `${f}: Nicht gesendet: abgebrochen`) };
}

/** Whether one of the page's own requests ended because the import was cancelled (the browser's AbortError). */
export function abortedByCancel(e: unknown, signal: AbortSignal | undefined): boolean {
  return !!signal?.aborted && e instanceof Error && e.name === 'AbortError';
}

/** The text of a failure of a step that a cancel may have cut short. */
export function stepFailureText(e: unknown, signal: AbortSignal | undefined, otherwise = failureText): string {
  return abortedByCancel(e, signal) ? CANCELLED : otherwise(e);
}
