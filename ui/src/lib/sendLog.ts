// The send log: every DICOM send of the DLX and the media import, kept in
// `sendlog.jsonl` beside the settings so that it outlasts the program.
import { chooseFolder, invoke, type DicomSendResult } from './bridge';

/** What was sent, as far as it is known. */
export interface SendDetails {
  kind?: 'dlx' | 'media';
  /** The DLX source's host, or the scanned folder. */
  source?: string | null;
  patientName?: string | null;
  studyDate?: string | null;
  studyDescription?: string | null;
  /** The file sent, for a media import. */
  fileName?: string | null;
}

export type SendEntryInput = DicomSendResult & { target: string } & SendDetails;

export interface SendLogEntry extends SendEntryInput {
  timestamp: string;
}

/** Given to the import screens: adds a send result to the log. */
export type OnSendEntry = (result: SendEntryInput) => void;

export const loadSendLog = () => invoke<SendLogEntry[]>('send_log_load');

export const appendSendLog = (entry: SendLogEntry) => invoke<null>('send_log_append', { entry });

/** Asks for a folder and writes the log there as CSV; the file's path, or null when cancelled. */
export async function exportSendLog(): Promise<string | null> {
  const folder = await chooseFolder('Ordner für das Sendeprotokoll wählen');
  if (folder === null) return null;
  return invoke<string>('send_log_export', { destDir: folder });
}

/** The line that names what was sent and where it came from. */
export function describeEntry(e: SendDetails): { what: string; origin: string } {
  const what =
    e.kind === 'media'
      ? (e.fileName ?? '')
      : [e.patientName, e.studyDate, e.studyDescription].filter((p) => p).join(' · ');
  const origin = !e.source ? '' : e.kind === 'media' ? `CD / USB: ${e.source}` : e.kind === 'dlx' ? `DLX-Quelle: ${e.source}` : e.source;
  return { what, origin };
}
