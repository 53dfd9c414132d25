// Paths built from outside values (a portal's study id, a UID, a folder name
// on a medium). Such a value becomes part of a path only as one safe
// component, and every path below a root is built by `pathBelow`, which
// refuses anything that would not lie below that root.

const encoder = new TextEncoder();

// SHA-256 (FIPS 180-4), small and synchronous: the page may run where the
// browser's own digest is not offered.
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);

export function sha256Hex(text: string): string {
  const data = encoder.encode(text);
  const length = Math.ceil((data.length + 9) / 64) * 64;
  const bytes = new Uint8Array(length);
  bytes.set(data);
  bytes[data.length] = 0x80;
  const view = new DataView(bytes.buffer);
  view.setUint32(length - 8, Math.floor((data.length * 8) / 2 ** 32));
  view.setUint32(length - 4, (data.length * 8) >>> 0);
  const h = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const w = new Uint32Array(64);
  const rotr = (x: number, n: number) => (x >>> n) | (x << (32 - n));
  for (let offset = 0; offset < length; offset += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(offset + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      hh = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  return Array.from(h, (x) => x.toString(16).padStart(8, '0')).join('');
}

/** Longest outside value used as a name as it is. */
export const MAX_COMPONENT_BYTES = 100;
/** Longest name `pathBelow` accepts (names it builds around a component, such as "dlx-….zip"). */
const MAX_NAME_BYTES = 255;

// Device names that Windows reserves in every folder, with any extension.
const RESERVED = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$)(\..*)?$/i;
// Characters Windows refuses in names (":" also makes drive prefixes and
// alternate data streams), and control characters, NUL among them.
const FORBIDDEN = /[\\/<>:"|?*\u0000-\u001f]/;
const HASHED = /^h-[0-9a-f]{32}$/;

function isName(value: string, maxBytes: number): boolean {
  return (
    value !== '' &&
    value !== '.' &&
    value !== '..' &&
    !FORBIDDEN.test(value) &&
    !RESERVED.test(value) &&
    // Windows drops trailing dots and spaces: "a." would be "a".
    !/[. ]$/.test(value) &&
    encoder.encode(value).length <= maxBytes
  );
}

/** True when the value can name a file or folder as it is. */
export function isSafeComponent(value: string): boolean {
  return isName(value, MAX_COMPONENT_BYTES) && !HASHED.test(value);
}

/**
 * The value itself when it is one safe path component, else "h-" and 32 hex
 * digits of its SHA-256. The same value always gives the same name, and no
 * value used as it is can look like a hashed one.
 */
export function safeComponent(value: string): string {
  return isSafeComponent(value) ? value : `h-${sha256Hex(value).slice(0, 32)}`;
}

export class PathError extends Error {}

/** True for a path of Windows form: one that starts with a drive letter or is a UNC path. */
export function isWindowsPath(path: string): boolean {
  return /^[A-Za-z]:/.test(path) || path.startsWith('\\\\');
}

/** The path without trailing separators, except where they are the root itself ("/", "C:\"). */
function withoutTrailingSeparators(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  return trimmed === '' || /^[A-Za-z]:$/.test(trimmed) ? path.slice(0, trimmed.length + 1) : trimmed;
}

/** How the machine the native side runs on separates the names of a path. */
export type PathStyle = 'posix' | 'windows';

/**
 * The style of the machine this page runs on. On Linux a "\\" or "C:" is
 * part of a name, so only "/" separates there, whatever a path looks like.
 */
export const hostPathStyle: PathStyle =
  typeof navigator !== 'undefined' && /^win/i.test(navigator.platform ?? '') ? 'windows' : 'posix';

/**
 * `base` joined with `names` by the separator `style` calls for: on Windows
 * "\" below a Windows path, else "/". The names are taken as they are;
 * `pathBelow` is the one for names that come from outside.
 */
export function joinPathIn(style: PathStyle, base: string, ...names: string[]): string {
  const sep = style === 'windows' && isWindowsPath(base) ? '\\' : '/';
  const root = withoutTrailingSeparators(base);
  if (names.length === 0) return root;
  if (root === '') return names.join(sep);
  return `${root}${/[\\/]$/.test(root) ? '' : sep}${names.join(sep)}`;
}

/** `base` joined with `names` as the machine this page runs on separates them. */
export function joinPath(base: string, ...names: string[]): string {
  return joinPathIn(hostPathStyle, base, ...names);
}

/**
 * `root` joined with `names`, each of which must be one safe name; refuses a
 * result that would not lie below `root`.
 */
export function pathBelow(root: string, ...names: string[]): string {
  if (root === '') throw new PathError('Kein Verzeichnis angegeben.');
  for (const name of names) {
    if (!isName(name, MAX_NAME_BYTES)) throw new PathError(`Ungültiger Name im Pfad: ${JSON.stringify(name)}`);
  }
  const base = withoutTrailingSeparators(root);
  const joined = joinPath(root, ...names);
  const rest = joined.slice(base.length).replace(/^[\\/]/, '');
  const below = joined.startsWith(base) && rest.split(/[\\/]/).every((n) => names.length === 0 || isName(n, MAX_NAME_BYTES));
  if (!below) throw new PathError(`Pfad liegt nicht unterhalb von ${root}: ${joined}`);
  return joined;
}

/** An id as one segment of a URL path: "a/b" stays one segment, "." and ".." are not dot segments. */
export function urlSegment(id: string): string {
  const encoded = encodeURIComponent(id);
  return encoded === '.' || encoded === '..' ? encoded.replace(/\./g, '%2E') : encoded;
}
