// The send log: every DICOM send of the DLX and the media import, kept in
// `sendlog.jsonl` beside the settings so that it outlasts the program.
import { chooseFolder } from './bridge';
import { sendLogExport, type SendDetails, type SendEntryInput } from './commands';

export type { SendDetails, SendEntryInput, SendLogEntry } from './commands';

/** Given to the import screens: adds a send result to the log. */
export type OnSendEntry = (result: SendEntryInput) => void;

/** Asks for a folder and writes the log there as CSV; the file's path, or null when cancelled. */
export async function exportSendLog(): Promise<string | null> {
  const folder = await chooseFolder('Ordner für das Sendeprotokoll wählen');
  if (folder === null) return null;
  return sendLogExport(folder);
}

/** The line that names what was sent and where it came from. */
export function describeEntry(e: SendDetails): { what: string; origin: string } {
  const study = [e.patientName, e.studyDate, e.studyDescription].filter((p) => p).join(' · ');
  // A media entry names its study, or (a file without one, or an entry of a version that logged files) the file.
  const what = e.kind === 'media' ? study || (e.fileName ?? '') : study;
  const origin = !e.source ? '' : e.kind === 'media' ? `CD / USB: ${e.source}` : e.kind === 'dlx' ? `DLX-Quelle: ${e.source}` : e.source;
  return { what, origin };
}
