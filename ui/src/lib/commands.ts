// Every native command the page calls: one typed function each, with the
// records that cross the bridge. A command that fails rejects with its error
// string. Screens and import pipelines call these, never `invoke` by name.
import { invoke } from './bridge';

/** For a long command: the job it belongs to, so that it reports progress and can be cancelled. */
export interface JobOptions {
  job?: string;
}

export type ImportMode = 'portal' | 'local' | 'portal_local' | 'portal_dicom' | 'dicom';

/** The settings record; every field may be null or missing. */
export interface DesktopConfig {
  backendUrl?: string | null;
  backendToken?: string | null;
  downloadDir?: string | null;
  importMode?: string | null;
  localAet?: string | null;
  dicomAet?: string | null;
  dicomHost?: string | null;
  dicomPort?: number | null;
  tmpDir?: string | null;
  historyDir?: string | null;
  historyDays?: number | null;
  errorDir?: string | null;
  errorDays?: number | null;
}

export interface DicomEchoRequest {
  aet: string;
  host: string;
  port: number;
  localAet: string | null;
}

export interface DicomEchoResult {
  success: boolean;
  message: string;
}

export interface DicomSendRequest {
  files: string[];
  aet: string;
  host: string;
  port: number;
  localAet: string | null;
}

export interface DicomSendResult {
  sent: number;
  failed: number;
  errors: string[];
  /** The send ended because the node did not answer or could no longer be reached. */
  peerLost?: boolean;
}

/** A request to a DLX source, made by the native side. */
export interface DlxFetchRequest {
  url: string;
  method: string;
  headers: Record<string, string> | null;
  body: string | null;
}

export interface DlxFetchResult {
  status: number;
  body: string;
  contentType: string;
  finalUrl: string;
}

export interface DownloadRequest {
  url: string;
  headers: Record<string, string>;
  outputDir: string;
  filename: string;
}

/** What the running download reports (the answer of `dlx_download_progress`). */
export interface DownloadState {
  received: number;
  /** The attempt under way, or while waiting the next one. */
  attempt: number;
  /** Set while the source's "please wait" (503) is waited out: seconds until the next attempt. */
  retryInSeconds: number | null;
}

/**
 * What a DICOM file says about itself (from the medium's DICOMDIR or the file's header);
 * null where it cannot be read. Dates as stored (YYYYMMDD), names as stored ("Family^Given").
 */
export interface DicomFacts {
  patientName: string | null;
  patientId: string | null;
  birthDate: string | null;
  studyInstanceUid: string | null;
  studyDate: string | null;
  studyDescription: string | null;
  accessionNumber: string | null;
  modality: string | null;
  seriesInstanceUid: string | null;
  seriesNumber: number | null;
  seriesDescription: string | null;
  instanceNumber: number | null;
  sopClassUid: string | null;
  sopInstanceUid: string | null;
}

/** Facts of a file whose header could not be read. */
export const unknownFacts: DicomFacts = {
  patientName: null,
  patientId: null,
  birthDate: null,
  studyInstanceUid: null,
  studyDate: null,
  studyDescription: null,
  accessionNumber: null,
  modality: null,
  seriesInstanceUid: null,
  seriesNumber: null,
  seriesDescription: null,
  instanceNumber: null,
  sopClassUid: null,
  sopInstanceUid: null,
};

/** A DICOM file found by the media scan. */
export interface ScanEntry extends DicomFacts {
  path: string;
  name: string;
  size: number;
}

/** What was sent, as far as it is known. */
export interface SendDetails {
  kind?: 'dlx' | 'media';
  /** The DLX source's host, or the scanned folder. */
  source?: string | null;
  patientName?: string | null;
  studyDate?: string | null;
  studyDescription?: string | null;
  /** The file sent, for a media import of single files. */
  fileName?: string | null;
  patientId?: string | null;
  studyInstanceUid?: string | null;
}

export type SendEntryInput = DicomSendResult & { target: string } & SendDetails;

export interface SendLogEntry extends SendEntryInput {
  timestamp: string;
}

export const getConfig = () => invoke<DesktopConfig | null>('get_config');

export const saveConfig = (config: DesktopConfig) => invoke<null>('save_config', { config });

/** Removes the files older than `days` in `dir`; how many went. */
export const cleanupOldFiles = (dir: string, days: number) => invoke<number>('cleanup_old_files', { dir, days });

export const dicomEcho = (request: DicomEchoRequest) => invoke<DicomEchoResult>('dicom_echo', { request });

export const dicomSend = (request: DicomSendRequest, opts?: JobOptions) =>
  invoke<DicomSendResult>('dicom_send', { request }, opts);

export const dlxFetch = (request: DlxFetchRequest) => invoke<DlxFetchResult>('dlx_fetch', { request });

/** Downloads into `outputDir` under `filename`; the file's path. */
export const dlxDownloadToFile = ({ url, headers, outputDir, filename }: DownloadRequest, opts?: JobOptions) =>
  invoke<string>('dlx_download_to_file', { url, headers, outputDir, filename }, opts);

/** The state of the download into `outputDir`/`filename`; null when none runs. */
export const dlxDownloadProgress = (outputDir: string, filename: string) =>
  invoke<DownloadState | null>('dlx_download_progress', { outputDir, filename });

/** The DICOM files of an unpacked ZIP, and how many of them no DICOMDIR lists (null without a DICOMDIR). */
export interface ExtractedFiles {
  files: string[];
  unlisted: number | null;
}

/** Unpacks the DICOM files of a ZIP below `outputDir`; their paths. */
export const extractDicomZip = (zipPath: string, outputDir: string, opts?: JobOptions) =>
  invoke<ExtractedFiles>('extract_dicom_zip', { zipPath, outputDir }, opts);

/** Removes the unpacked `files` and then the folders below `dir` left empty; how many went. */
export const removeExtractedFiles = (dir: string, files: string[]) =>
  invoke<number>('remove_extracted_files', { dir, files });

/**
 * Moves a file into `destDir`; its new path. Nothing there is replaced: a
 * taken name becomes "name (2).ext". With `within`, a file whose real place
 * is not below that folder (reached through a link) is copied and stays.
 */
export const moveToDir = (src: string, destDir: string, within?: string) =>
  invoke<string>('move_to_dir', within === undefined ? { src, destDir } : { src, destDir, within });

/** One file's outcome of `moveFilesToDir`: its new path, or why it stayed where it was. */
export interface FilePlacement {
  path: string | null;
  error: string | null;
}

/**
 * Moves many files into `destDir` by the rules of `moveToDir`, in one call:
 * one outcome per file, in their order. A file that cannot be moved fails
 * alone; a cancel of the job leaves the files not yet moved where they are.
 */
export const moveFilesToDir = (files: string[], destDir: string, within?: string, opts?: JobOptions) =>
  invoke<FilePlacement[]>('move_files_to_dir', within === undefined ? { files, destDir } : { files, destDir, within }, opts);

/** Creates a new folder for one import below `parent`, named after the time and `label`; its path. */
export const makeImportDir = (parent: string, label: string) => invoke<string>('make_import_dir', { parent, label });

/** Removes a DLX run's own work folder with everything in it; how many files went. */
export const removeRunDir = (dir: string) => invoke<number>('remove_run_dir', { dir });

/** Removes what killed runs left in the program's own folders; how many went. */
export const sweepLeftovers = () => invoke<number>('sweep_leftovers');

/** Copies a file into `destDir` (a taken name becomes "name (2).ext"); the copy's path. */
export const copyFileToDir = (src: string, destDir: string) => invoke<string>('copy_file_to_dir', { src, destDir });

/** A place the media scan could not read: the files there are missing from its list. */
export interface Unreadable {
  path: string;
  reason: string;
}

export interface ScanResult {
  files: ScanEntry[];
  unreadable: Unreadable[];
}

export const scanMediaForDicom = (path: string, opts?: JobOptions) =>
  invoke<ScanResult>('scan_media_for_dicom', { path }, opts);

/**
 * One image of the DICOM file at `path` as a PNG (base64) whose longer edge is at most `size`
 * pixels (128 when not given); fails with a text when it cannot be rendered.
 */
export const dicomPreview = (path: string, size?: number) =>
  invoke<{ png: string }>('dicom_preview', size === undefined ? { path } : { path, size });

export const sendLogLoad = () => invoke<SendLogEntry[]>('send_log_load');

export const sendLogAppend = (entry: SendLogEntry) => invoke<null>('send_log_append', { entry });

/** Writes the send log into `destDir` as CSV; the file's path. */
export const sendLogExport = (destDir: string) => invoke<string>('send_log_export', { destDir });

/** All commands, for code that takes them as a parameter. */
export const commands = {
  getConfig,
  saveConfig,
  cleanupOldFiles,
  dicomEcho,
  dicomSend,
  dlxFetch,
  dlxDownloadToFile,
  dlxDownloadProgress,
  extractDicomZip,
  removeExtractedFiles,
  moveToDir,
  moveFilesToDir,
  makeImportDir,
  removeRunDir,
  sweepLeftovers,
  copyFileToDir,
  scanMediaForDicom,
  dicomPreview,
  sendLogLoad,
  sendLogAppend,
  sendLogExport,
};

export type Commands = typeof commands;
