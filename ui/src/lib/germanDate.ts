// Dates as a German reader types them, TT.MM.JJJJ, whatever the system's
// locale: the text field that takes them and the calendar date behind them.

/** The form a date field shows and asks for. */
export const DATE_PATTERN = 'TT.MM.JJJJ';

const DOTTED = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/;
const DIGITS_ONLY = /^(\d{2})(\d{2})(\d{4})$/;
const MAX_LENGTH = 'TT.MM.JJJJ'.length;
const ISO = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * `text` with every decimal digit of another script (Arabic-Indic, Devanagari,
 * …) as the ASCII digit of its value. Unicode gives each script's digits as
 * runs of whole 0-9 blocks, so a digit's value is its distance from the start
 * of its run, modulo 10.
 */
function asciiDigits(text: string): string {
  return text.replace(/[^\P{Nd}0-9]/gu, (digit) => {
    let start = digit.codePointAt(0)!;
    while (/\p{Nd}/u.test(String.fromCodePoint(start - 1))) start -= 1;
    return String((digit.codePointAt(0)! - start) % 10);
  });
}

function daysIn(month: number, year: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/**
 * The calendar date of a typed "24.12.1980" (also "1.2.1980" or "24121980")
 * as YYYY-MM-DD, or null when the text is no such date (31.02., month 13,
 * a two-digit year).
 */
export function parseGermanDate(text: string): string | null {
  const t = text.trim();
  const m = DOTTED.exec(t) ?? DIGITS_ONLY.exec(t);
  if (!m) return null;
  const [day, month, year] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return null;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${year}-${two(month)}-${two(day)}`;
}

/**
 * What the field shows after an edit from `before` to `after`: only digits
 * and points; the point after the day and after the month comes by itself
 * while the user types digits, and a point typed right after one is taken
 * as that one. Deleting is never undone; eight pasted digits are set apart.
 */
export function maskDateInput(before: string, after: string): string {
  if (after.length < before.length) return after;
  const latin = asciiDigits(after.normalize('NFKC'));
  // A date pasted in the ISO form (1980-12-24) is set out in the German one.
  const iso = ISO.exec(latin.trim());
  if (iso) return `${iso[3]}.${iso[2]}.${iso[1]}`;
  const cleaned = latin.replace(/[^\d.]/g, '');
  if (/^\d{8}$/.test(cleaned)) return `${cleaned.slice(0, 2)}.${cleaned.slice(2, 4)}.${cleaned.slice(4)}`;
  if (cleaned === before + '.' && before.endsWith('.')) return before;
  const typedOne = cleaned.length === before.length + 1 && cleaned.startsWith(before);
  if (typedOne && /^(\d{2}|\d{2}\.\d{2})$/.test(cleaned)) return `${cleaned}.`;
  return cleaned.slice(0, MAX_LENGTH);
}
