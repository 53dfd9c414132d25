// The DLX protocol's rules as the page applies them: the endpoint behind a
// link, the questions' texts and answers, what can be imported. The requests
// themselves are in lib/portal.ts.
import { formatDicomDate, formatPatientName } from '../../lib/format';
import type { DataItem, LinkAnswer, TfaQuestion } from '../../lib/portal';

export type { DataItem, LinkAnswer, TfaQuestion } from '../../lib/portal';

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
