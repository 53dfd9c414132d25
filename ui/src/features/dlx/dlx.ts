// The DLX protocol as the page speaks it, through dlx_fetch.
import { invoke } from '../../lib/bridge';
import { formatDicomDate, formatPatientName } from '../../lib/format';

export interface DlxFetchResult {
  status: number;
  body: string;
  contentType: string;
  finalUrl: string;
}

/** A failure that carries the HTTP status it came from. */
export class DlxError extends Error {
  constructor(readonly status: number) {
    super(`DLX error ${status}`);
  }
}

export async function dlxRequest(
  url: string,
  method = 'GET',
  headers: Record<string, string> | null = null,
  body: string | null = null,
): Promise<DlxFetchResult> {
  const result = await invoke<DlxFetchResult>('dlx_fetch', { request: { url, method, headers, body } });
  if (result.status >= 400) throw new DlxError(result.status);
  return result;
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

export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const TOKEN_URL = /^(https?:\/\/.+\/dlx\/v\d)\/token\/(.+)$/i;

const dropSlash = (s: string) => (s.endsWith('/') ? s.slice(0, -1) : s);

/** Base address and link token from the resolved link, or null when there is no DLX endpoint. */
export function endpointOf(link: string, finalUrl: string, answer: LinkAnswer | undefined): { base: string; token: string } | null {
  const trimmed = link.trim();
  const match = TOKEN_URL.exec(dropSlash(finalUrl || trimmed));
  if (match) return { base: match[1], token: match[2] };
  const apiInfo = answer?.apiInfo;
  if (Array.isArray(apiInfo) && apiInfo.length > 0) {
    let base = dropSlash(String(apiInfo[0]?.apiBasePath ?? ''));
    if (trimmed.startsWith('https://') && base.startsWith('http://')) base = 'https://' + base.slice('http://'.length);
    const segments = dropSlash(trimmed).split('/');
    return { base, token: segments[segments.length - 1] };
  }
  return null;
}

/** The question in the page's language, else the first text, else its id. */
export function questionText(q: TfaQuestion, language = 'de'): string {
  const texts = q.question ?? [];
  return texts.find((t) => t.language === language)?.text ?? texts[0]?.text ?? q.questionId;
}

/** Dates typed as YYYY-MM-DD go out as YYYYMMDD; other answers unchanged. */
export function convertTfaAnswer(answer: string, format?: string): string {
  if (format !== 'DATE') return answer;
  const t = answer.trim();
  return /^\d{4}-\d{2}-\d{2}$/.test(t) ? t.replace(/-/g, '') : t;
}

/** One leading and one trailing double quotation mark removed. */
export function unquote(s: string): string {
  let out = s;
  if (out.startsWith('"')) out = out.slice(1);
  if (out.endsWith('"')) out = out.slice(0, -1);
  return out;
}

export function isImportable(item: DataItem): boolean {
  if (!item.mimeType) return true;
  const m = item.mimeType.toLowerCase();
  return m.includes('zip') || m.includes('dicom') || m.includes('octet-stream');
}

export function studyLabel(item: DataItem, id: string): string {
  const parts = [
    item.patientsName ? formatPatientName(item.patientsName) : '',
    item.date ? String(formatDicomDate(item.date)) : '',
    item.modalities ?? '',
    item.description || item.studyInstanceUID || id,
  ];
  return parts.filter((p) => p).join(' · ');
}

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
