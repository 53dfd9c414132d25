// What a long command reports while it runs, as the native side pushes it
// with the job's events ({"kind":"progress","job","command","progress"}).
// Each kind names itself in `stage`; the shapes are those the native side
// writes (DownloadProgress in http/download.hpp, the send's, the
// extraction's and the scan's reports beside their work).

/** `dicom_send`: files settled so far of `total`, the file under way, data set bytes sent. */
export interface SendProgress {
  stage: 'send';
  done: number;
  total: number;
  file: string;
  bytes: number;
}

/** `extract_dicom_zip`: entries written so far of `total` (null when not known), bytes written. */
export interface ExtractProgress {
  stage: 'extract';
  entries: number;
  total: number | null;
  bytes: number;
}

/** `scan_media_for_dicom`: files examined so far, DICOM files found among them. */
export interface ScanProgress {
  stage: 'scan';
  examined: number;
  found: number;
}

/**
 * `dlx_download_to_file`: bytes of the body so far (of `total`, null when the
 * answer names no length); the attempt under way, or while waiting out the
 * source's "please wait" (503) the next one, and then the seconds left.
 */
export interface DownloadProgress {
  stage: 'download';
  bytes: number;
  total: number | null;
  attempt: number;
  waiting: number | null;
}

export type Progress = SendProgress | ExtractProgress | ScanProgress | DownloadProgress;
