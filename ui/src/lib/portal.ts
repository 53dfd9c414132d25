// Every portal endpoint the page calls: the practice portal (at `backendUrl`,
// reached by the page itself) and the DLX source (reached through the native
// `dlx_fetch` and `dlx_download_to_file`).
import { dlxFetch, type DesktopConfig, type DlxFetchResult } from './commands';
import { urlSegment } from './paths';

/** Where the practice portal is and the token that opens it. */
export type PortalAccess = Pick<DesktopConfig, 'backendUrl' | 'backendToken'>;

export interface DlxJobRequest {
  /** The DLX source's API base. */
  baseUrl: string;
  /** The access token for the source. */
  jwt: string;
  studies: { id: string; label: string }[];
}

/**
 * The status of a portal answer. Calls that change something in the portal do
 * not follow redirects: a 2xx after one comes from another address (a login
 * page, say), not from the endpoint, and must not count as done. A redirect
 * answer is 0 here.
 */
function answerStatus(res: Response): number {
  return res.type === 'opaqueredirect' ? 0 : res.status;
}

/** A portal answer's status as failures name it: "HTTP {status}", or the redirect that was not followed. */
export function portalStatusText(status: number): string {
  return status === 0 ? 'Weiterleitung nicht gefolgt (HTTP 3xx)' : `HTTP ${status}`;
}

/**
 * Asks the practice portal to fetch DLX studies itself. Rejects with
 * "HTTP {status}" when the portal refuses (or with the redirect it answered
 * instead), with the browser's TypeError when it cannot be reached, and with
 * an AbortError once `signal` is aborted.
 */
export async function startDlxJob(access: PortalAccess, job: DlxJobRequest, signal?: AbortSignal): Promise<void> {
  const res = await fetch(`${access.backendUrl}/api/import/dlx/jobs`, {
    method: 'POST',
    signal,
    redirect: 'manual',
    headers: { Authorization: `Bearer ${access.backendToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ baseUrl: job.baseUrl, jwt: job.jwt, studies: job.studies }),
  });
  if (!res.ok) throw new Error(portalStatusText(answerStatus(res)));
}

/**
 * Uploads one DICOM file to the practice portal; the portal's answer status
 * (0 for a redirect, which is not followed). Rejects with the browser's
 * TypeError when the portal cannot be reached, and with an AbortError once
 * `signal` is aborted.
 */
export async function uploadDicom(
  access: PortalAccess,
  bytes: Uint8Array,
  name: string,
  signal?: AbortSignal,
): Promise<{ ok: boolean; status: number }> {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type: 'application/dicom' }), name);
  const res = await fetch(`${access.backendUrl}/api/import/dicom`, {
    method: 'POST',
    signal,
    redirect: 'manual',
    headers: { Authorization: `Bearer ${access.backendToken}` },
    body: form,
  });
  return { ok: res.ok, status: answerStatus(res) };
}

/** True when the portal address answers with a 2xx status; rejects when it cannot be reached. */
export async function checkPortal(url: string): Promise<boolean> {
  const res = await fetch(url);
  return res.ok;
}

// The DLX source.

/** A failure that carries the HTTP status it came from. */
export class DlxError extends Error {
  constructor(readonly status: number) {
    super(`DLX error ${status}`);
  }
}

export interface TfaQuestion {
  questionId: string;
  question?: { language?: string; text?: string }[];
  answerFormat?: string;
  questionType?: string;
}

export interface DataItem {
  id: string;
  mimeType?: string;
  patientsName?: string;
  date?: string;
  modalities?: string;
  description?: string;
  studyInstanceUID?: string;
  fileCount?: number;
}

export interface LinkAnswer {
  tfaQuestion?: TfaQuestion[];
  apiInfo?: { apiBasePath?: string }[];
}

/** A request to the DLX source; a status of 400 or more rejects with a DlxError. */
export async function dlxRequest(
  url: string,
  method = 'GET',
  headers: Record<string, string> | null = null,
  body: string | null = null,
): Promise<DlxFetchResult> {
  const result = await dlxFetch({ url, method, headers, body });
  if (result.status >= 400) throw new DlxError(result.status);
  return result;
}

/** Follows the link the user was given; the answer names the endpoint and the security questions. */
export function resolveLink(link: string): Promise<DlxFetchResult> {
  return dlxRequest(link, 'GET', { 'X-DICOM-LINK-EXCHANGE': '1' });
}

/** The access token for the link token and the answers to its questions (as the source sends it). */
export async function exchangeToken(base: string, linkToken: string, answers: { questionId: string; answer: string }[]) {
  const result = await dlxRequest(
    `${base}/tokentfa/${linkToken}`,
    'POST',
    { 'Content-Type': 'application/json' },
    JSON.stringify({ tfaAnswer: answers }),
  );
  return result.body;
}

export async function listStudies(base: string, accessToken: string): Promise<DataItem[]> {
  const result = await dlxRequest(`${base}/list`, 'GET', { Authorization: `Bearer ${accessToken}` });
  const answer = JSON.parse(result.body) as { dataItem?: DataItem[] };
  return answer?.dataItem ?? [];
}

/** Address and headers of one study's download. */
export function studyDownload(base: string, accessToken: string, id: string): { url: string; headers: Record<string, string> } {
  return { url: `${base}/download/${urlSegment(id)}`, headers: { Authorization: `Bearer ${accessToken}` } };
}

/** All portal calls, for code that takes them as a parameter. */
export const portal = {
  startDlxJob,
  uploadDicom,
  checkPortal,
  resolveLink,
  exchangeToken,
  listStudies,
  studyDownload,
};

export type Portal = typeof portal;
