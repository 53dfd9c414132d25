// Stand-ins for the two outside servers of the import screens:
// - a DLX source portal: a link that redirects to …/dlx/v1/token/{token} (or,
//   for /share/…, answers apiInfo without redirecting), security questions,
//   the token exchange, the study list and downloads of ZIP containers built
//   from pydicom's real DICOM media, with one 503 before each download; the
//   token "hostile" lists ids and UIDs made to lead out of folders, the token
//   "busy" answers every download with a long 503 wait, and downloads can be
//   held half-way until the test lets them finish;
// - a practice portal that accepts the DLX job and DICOM uploads with CORS
//   and records what it received; uploads can be held from a given one on,
//   and DLX jobs, until the test lets them through;
// - a PACS that hangs: it accepts every association and then answers nothing.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { createServer as createTcpServer, type AddressInfo, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const PYDICOM = '/usr/lib/python3/dist-packages/pydicom/data/test_files';

async function listen(server: Server): Promise<string> {
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

function readBody(req: IncomingMessage): Promise<Buffer> {
  return new Promise((ok) => {
    const parts: Buffer[] = [];
    req.on('data', (d: Buffer) => parts.push(d));
    req.on('end', () => ok(Buffer.concat(parts)));
  });
}

function json(res: ServerResponse, status: number, body: unknown, headers: Record<string, string> = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

export const QUESTIONS = [
  {
    questionId: 'birth',
    question: [
      { language: 'en', text: 'Date of birth of the patient' },
      { language: 'de', text: 'Geburtsdatum des Patienten' },
    ],
    answerFormat: 'DATE',
  },
  { questionId: 'pin', question: [{ language: 'de', text: 'PIN aus dem Begleitschreiben' }], questionType: 'PASSWORD' },
];
export const ANSWERS = { birth: '19700101', pin: '4711' };

export const STUDIES = [
  { id: 'st-media', mimeType: 'application/zip', patientsName: 'DOE^JANE', date: '20240131', modalities: 'CT/MR', description: 'Befund-CD', studyInstanceUID: '1.2.826.0.1.1', fileCount: 3 },
  { id: 'st-files', patientsName: 'ROE^RICHARD', date: '20231224', modalities: 'CT', studyInstanceUID: '1.2.826.0.1.2' },
  { id: 'st-empty', mimeType: 'application/octet-stream', patientsName: 'NOBODY', description: 'Nur ein Brief', studyInstanceUID: '1.2.826.0.1.3' },
  { id: 'st-pdf', mimeType: 'application/pdf', patientsName: 'DOE^JANE', description: 'Arztbrief' },
  // Shown as text, never as markup.
  { id: 'st-html', mimeType: 'text/<i>html</i>', patientsName: '<b>BOLD</b>^<img src=x>', description: '<script>alert(1)</script>' },
];

// Ids and UIDs that must never become paths as they are.
export const LONG_ID = 'x'.repeat(300);
export const HOSTILE_STUDIES = [
  { id: '../..', patientsName: 'UP^TWO' },
  { id: '.', patientsName: 'HERE', studyInstanceUID: '..' },
  { id: 'a/b', patientsName: 'SLASH', studyInstanceUID: '../../victim' },
  { id: 'CON', patientsName: 'DEVICE', studyInstanceUID: 'CON' },
  { id: LONG_ID, patientsName: 'LONG' },
];

/** ZIP containers: a DICOMDIR medium, loose files, and no DICOM at all. */
function buildContainers(dir: string): Record<string, Buffer> {
  const media = join(dir, 'media');
  cpSync(join(PYDICOM, 'dicomdirtests'), media, { recursive: true });
  rmSync(join(media, 'TINY_ALPHA'), { recursive: true });
  const loose = join(dir, 'loose');
  mkdirSync(loose);
  cpSync(join(PYDICOM, 'CT_small.dcm'), join(loose, 'ct.dcm'));
  cpSync(join(PYDICOM, 'MR_small.dcm'), join(loose, 'mr.dcm'));
  const letter = join(dir, 'letter');
  mkdirSync(letter);
  writeFileSync(join(letter, 'brief.txt'), 'Kein DICOM hier.');
  const zip = (folder: string, name: string) => {
    execFileSync('7zz', ['a', '-tzip', '-bd', '-bso0', join(dir, name), '.'], { cwd: folder });
    return readFileSync(join(dir, name));
  };
  return { 'st-media': zip(media, 'media.zip'), 'st-files': zip(loose, 'loose.zip'), 'st-empty': zip(letter, 'letter.zip') };
}

/** Answers that are not the whole container, though none is an error status. */
function broken(req: IncomingMessage, res: ServerResponse, id: string, zip: Buffer) {
  if (id === 'st-media') {
    res.writeHead(206, { 'Content-Type': 'application/zip', 'Content-Range': `bytes 0-${zip.length - 1}/${zip.length}` });
    return res.end(zip);
  }
  if (id === 'st-empty') {
    res.writeHead(204);
    return res.end();
  }
  // No length, and the connection ends after 17 bytes: written on the socket
  // itself, as the server would otherwise frame the body.
  req.socket.end(Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n'), zip.subarray(0, 17)]));
}

export class SourcePortal {
  url = '';
  readonly downloads: string[] = [];
  readonly paths: string[] = []; // every path asked for, in order
  /** The answer lists of the token exchanges with questions, in order. */
  readonly tfaAnswers: unknown[] = [];
  private server: Server;
  private dir = mkdtempSync(join(tmpdir(), 'qz-dlx-'));
  private containers = buildContainers(this.dir);
  private served503 = new Set<string>();
  private held: Promise<void> | null = null;
  private releaseHeld = () => {};

  constructor() {
    this.server = createServer((req, res) => void this.handle(req, res));
  }

  async start() {
    this.url = await listen(this.server);
    return this;
  }

  /** Downloads from now on send half their body, then wait for `release`. */
  holdDownloads() {
    this.held = new Promise((ok) => (this.releaseHeld = ok));
  }

  release() {
    this.releaseHeld();
    this.held = null;
  }

  /** Serves `zip` as the container of the study `id` from now on. */
  serveContainer(id: string, zip: Buffer) {
    this.containers[id] = zip;
  }

  /**
   * A link whose token decides the scenario: "open" (no questions), "ask",
   * "expired", "listfail", "hostile" (no questions, hostile ids), "busy" (no
   * questions, downloads always asked to wait), "broken" (no questions; the
   * medium comes as a 206 part, the loose files cut off after 17 bytes of an
   * answer without length, the letter as a 204).
   */
  link(token: string) {
    return `${this.url}/l/${token}`;
  }

  private async handle(req: IncomingMessage, res: ServerResponse) {
    // The raw path: a URL parser would already resolve "%2E%2E" and the like.
    const path = (req.url ?? '/').split('?')[0];
    this.paths.push(path);
    const body = await readBody(req);
    let m: RegExpExecArray | null;
    if ((m = /^\/l\/(.+)$/.exec(path))) {
      res.writeHead(302, { Location: `/dlx/v1/token/${m[1]}` });
      return res.end();
    }
    if ((m = /^\/share\/(.+)$/.exec(path))) {
      return json(res, 200, { apiInfo: [{ apiBasePath: `${this.url}/dlx/v1/` }], tfaQuestion: QUESTIONS });
    }
    if ((m = /^\/dlx\/v1\/token\/(.+)$/.exec(path))) {
      return json(res, 200, ['open', 'hostile', 'busy', 'broken'].includes(m[1]) ? {} : { tfaQuestion: QUESTIONS });
    }
    if ((m = /^\/dlx\/v1\/tokentfa\/(.+)$/.exec(path))) {
      const token = m[1];
      if (['open', 'hostile', 'busy', 'broken'].includes(token)) return json(res, 200, `ACCESS-${token}`);
      const given = JSON.parse(body.toString() || '{}').tfaAnswer ?? [];
      this.tfaAnswers.push(given);
      const right = given.length === 2 && given.every((a: { questionId: keyof typeof ANSWERS; answer: string }) => ANSWERS[a.questionId] === a.answer);
      if (!right) return json(res, 401, { error: 'wrong answers' });
      if (token === 'expired') return json(res, 403, { error: 'expired' });
      // White space around the JSON string: the page trims it after questions.
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(`  "ACCESS-${token}"  `);
    }
    const auth = req.headers.authorization ?? '';
    if (path === '/dlx/v1/list') {
      if (!auth.startsWith('Bearer ACCESS-')) return json(res, 401, {});
      if (auth.endsWith('listfail')) return json(res, 500, {});
      return json(res, 200, { dataItem: auth.endsWith('hostile') ? HOSTILE_STUDIES : STUDIES });
    }
    if ((m = /^\/dlx\/v1\/download\/(.+)$/.exec(path))) {
      if (!auth.startsWith('Bearer ACCESS-') || auth.endsWith('nodownload')) return json(res, 401, {});
      const id = decodeURIComponent(m[1]);
      if (auth.endsWith('busy')) return json(res, 503, { timeOutInSeconds: 240 });
      if (!this.served503.has(id)) {
        this.served503.add(id);
        return json(res, 503, { timeOutInSeconds: 0 });
      }
      this.downloads.push(id);
      const zip = this.containers[auth.endsWith('hostile') ? 'st-files' : id] ?? Buffer.alloc(0);
      if (auth.endsWith('broken')) return broken(req, res, id, zip);
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': String(zip.length) });
      if (this.held) {
        const held = this.held;
        res.write(zip.subarray(0, zip.length >> 1));
        await held;
        return res.end(zip.subarray(zip.length >> 1));
      }
      return res.end(zip);
    }
    json(res, 404, {});
  }

  async stop() {
    this.release();
    this.server.closeAllConnections();
    await new Promise<void>((ok) => this.server.close(() => ok()));
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class PracticePortal {
  url = '';
  token = 'PRAXIS-TOKEN';
  refuseJobs = false;
  /** Jobs and uploads are answered with a redirect to a login page that answers 200. */
  redirectToLogin = false;
  /** Requests that reached the login page. */
  logins = 0;
  readonly jobs: unknown[] = [];
  readonly uploads: { name: string; type: string; size: number }[] = [];
  private server: Server;
  private holdFrom = Infinity;
  private holdingJobs = false;
  private held: Promise<void> = Promise.resolve();
  private releaseHeld = () => {};

  constructor() {
    this.server = createServer((req, res) => void this.handle(req, res));
  }

  async start() {
    this.url = await listen(this.server);
    return this;
  }

  /** The upload numbered `n` (from 1) and those after it wait for `release` before they are answered. */
  holdUploadsFrom(n: number) {
    this.holdFrom = n;
    this.held = new Promise((ok) => (this.releaseHeld = ok));
  }

  /** DLX jobs wait for `release` before they are answered. */
  holdJobs() {
    this.holdingJobs = true;
    this.held = new Promise((ok) => (this.releaseHeld = ok));
  }

  release() {
    this.holdFrom = Infinity;
    this.holdingJobs = false;
    this.releaseHeld();
  }

  private async handle(req: IncomingMessage, res: ServerResponse) {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST');
    if (req.method === 'OPTIONS') return res.writeHead(204).end();
    const body = await readBody(req);
    if (req.url === '/api/settings/public/legal') return json(res, 200, {});
    if (req.url === '/login') {
      this.logins += 1;
      return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<form>Anmelden</form>');
    }
    if (this.redirectToLogin) return res.writeHead(302, { Location: '/login' }).end();
    if (req.headers.authorization !== `Bearer ${this.token}`) return json(res, 401, {});
    if (req.url === '/api/import/dlx/jobs') {
      if (this.refuseJobs) return json(res, 500, {});
      this.jobs.push(JSON.parse(body.toString()));
      if (this.holdingJobs) await this.held;
      return json(res, 202, {});
    }
    if (req.url === '/api/import/dicom') {
      // One part named "file": its file name, content type and size.
      const text = body.toString('latin1');
      const name = /name="file"; filename="([^"]*)"/.exec(text)?.[1] ?? '';
      const type = /Content-Type: ([^\r\n]*)/.exec(text)?.[1] ?? '';
      const start = text.indexOf('\r\n\r\n') + 4;
      const end = text.lastIndexOf('\r\n--');
      this.uploads.push({ name, type, size: end - start });
      if (this.uploads.length >= this.holdFrom) await this.held;
      return json(res, 200, {});
    }
    json(res, 404, {});
  }

  async stop() {
    this.release();
    this.server.closeAllConnections();
    await new Promise<void>((ok) => this.server.close(() => ok()));
  }
}

/** A PDU item: its type, a reserved byte, its length and its content. */
function pduItem(type: number, content: Buffer): Buffer {
  const head = Buffer.alloc(4);
  head[0] = type;
  head.writeUInt16BE(content.length, 2);
  return Buffer.concat([head, content]);
}

/** The A-ASSOCIATE-AC to an A-ASSOCIATE-RQ's body: every presentation context accepted with its first syntax. */
function associateAc(rq: Buffer): Buffer {
  const items = [pduItem(0x10, Buffer.from('1.2.840.10008.3.1.1.1'))];
  for (let at = 68; at + 4 <= rq.length; ) {
    const type = rq[at];
    const content = rq.subarray(at + 4, at + 4 + rq.readUInt16BE(at + 2));
    at += 4 + content.length;
    if (type !== 0x20) continue;
    let syntax: Buffer | undefined;
    for (let sub = 4; sub + 4 <= content.length; ) {
      const length = content.readUInt16BE(sub + 2);
      if (content[sub] === 0x40) syntax ??= content.subarray(sub + 4, sub + 4 + length);
      sub += 4 + length;
    }
    items.push(pduItem(0x21, Buffer.concat([Buffer.from([content[0], 0, 0, 0]), pduItem(0x40, syntax ?? Buffer.alloc(0))])));
  }
  const maxLength = Buffer.alloc(4);
  maxLength.writeUInt32BE(16384);
  items.push(pduItem(0x50, pduItem(0x51, maxLength)));
  // Protocol version, then the called and calling AE titles as asked.
  const fixed = Buffer.alloc(68);
  fixed.writeUInt16BE(1, 0);
  rq.copy(fixed, 4, 4, 36);
  const body = Buffer.concat([fixed, ...items]);
  const head = Buffer.alloc(6);
  head[0] = 0x02;
  head.writeUInt32BE(body.length, 2);
  return Buffer.concat([head, body]);
}

/** A PACS that hangs: it accepts every association, takes what comes and never answers, not even a release. */
export class SilentPacs {
  port = 0;
  associations = 0;
  private sockets = new Set<Socket>();
  private server = createTcpServer((socket) => {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    let head = Buffer.alloc(0);
    let associated = false;
    socket.on('data', (data: Buffer) => {
      if (associated) return;
      head = Buffer.concat([head, data]);
      if (head.length < 6 || head.length < 6 + head.readUInt32BE(2)) return;
      if (head[0] !== 0x01) return socket.destroy();
      associated = true;
      this.associations += 1;
      socket.write(associateAc(head.subarray(6, 6 + head.readUInt32BE(2))));
    });
  });

  async start() {
    await new Promise<void>((ok) => this.server.listen(0, '127.0.0.1', ok));
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise<void>((ok) => this.server.close(() => ok()));
  }
}
