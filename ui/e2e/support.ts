// Shared set-up of the browser tests: the development bridge server with a
// temporary settings folder, Debian's Chromium driven by playwright-core, and
// small loopback HTTP servers standing in for the practice portal.
import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type Page } from 'playwright-core';

const BUILD_DIR = process.env.QZ_BUILD_DIR ?? resolve(__dirname, '../../build');
// With both set, the devserver is the Windows program in QZ_PROGRAM_DIR, run
// through QZ_PROGRAM_RUNNER (scripts/wine-run).
const PROGRAM_DIR = process.env.QZ_PROGRAM_DIR ?? '';
const PROGRAM_RUNNER = process.env.QZ_PROGRAM_RUNNER ?? '';
const THROUGH_RUNNER = PROGRAM_DIR !== '' && PROGRAM_RUNNER !== '';
/** Whether the program runs under Wine, which shows Linux's links as plain folders. */
export const underWine = THROUGH_RUNNER;

/** A path of this machine as the devserver names it: under Wine on drive Z:. */
export function programPath(path: string): string {
  return THROUGH_RUNNER ? 'Z:' + resolve(path).replaceAll('/', '\\') : path;
}

let roamingFolder: string | undefined;
/** Under Wine, the Wine user's roaming folder (the program's settings live there). */
function wineRoaming(): string {
  if (roamingFolder === undefined) {
    // A no-op program first, with no standard streams: Wine's server and
    // services start with it and must not hold the pipes read below.
    execFileSync(PROGRAM_RUNNER, ['cmd.exe', '/c', 'exit'], { stdio: 'ignore' });
    const windows = execFileSync(PROGRAM_RUNNER, ['cmd.exe', '/c', 'echo %APPDATA%']).toString().trim();
    roamingFolder = execFileSync(PROGRAM_RUNNER, ['winepath.exe', '-u', windows]).toString().trim();
  }
  return roamingFolder;
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export class DevServer {
  readonly home = mkdtempSync(join(tmpdir(), 'qz-e2e-'));
  readonly token = randomBytes(12).toString('hex');
  url = '';
  /** More options for the server, taken at its next start. */
  options: string[] = [];
  private child?: ChildProcess;

  constructor() {
    // Under Wine every run shares the Wine user's settings: start without any.
    if (THROUGH_RUNNER) rmSync(this.settingsDir, { recursive: true, force: true });
  }

  async start(): Promise<void> {
    const args = ['--port', '0', '--token', this.token, ...this.options];
    if (THROUGH_RUNNER) execFileSync(PROGRAM_RUNNER, ['cmd.exe', '/c', 'exit'], { stdio: 'ignore' });
    this.child = THROUGH_RUNNER
      ? spawn(PROGRAM_RUNNER, [join(PROGRAM_DIR, 'quillmar-devserver.exe'), ...args], {
          stdio: ['ignore', 'pipe', 'inherit'],
        })
      : spawn(join(BUILD_DIR, 'quillmar-devserver'), args, {
          env: { ...process.env, XDG_CONFIG_HOME: this.home },
          stdio: ['ignore', 'pipe', 'inherit'],
        });
    const lines = createInterface({ input: this.child.stdout! });
    this.url = await new Promise<string>((ok, fail) => {
      lines.once('line', ok);
      this.child!.once('exit', (code) => fail(new Error(`devserver ended with ${code}`)));
    });
  }

  /** The folder the devserver keeps its settings and send log in. */
  get settingsDir(): string {
    return THROUGH_RUNNER ? join(wineRoaming(), '.QuillmarBridge') : join(this.home, '.QuillmarBridge');
  }

  get configFile(): string {
    return join(this.settingsDir, 'config.json');
  }

  /** The page address, with the bridge token in the fragment. */
  get pageUrl(): string {
    return `${this.url}#token=${this.token}`;
  }

  async post(path: string, body: unknown): Promise<unknown> {
    const res = await fetch(this.url + path.replace(/^\//, ''), {
      method: 'POST',
      headers: { 'X-Bridge-Token': this.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return res.json();
  }

  async get(path: string): Promise<unknown> {
    const res = await fetch(this.url + path.replace(/^\//, ''), { headers: { 'X-Bridge-Token': this.token } });
    return res.json();
  }

  /** Ends the server and starts a new one on the same settings folder. */
  async restart(): Promise<void> {
    const child = this.child;
    if (child && child.exitCode === null) {
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill();
      await ended;
    }
    await this.start();
  }

  get sendLogFile(): string {
    return join(this.settingsDir, 'sendlog.jsonl');
  }

  stop(): void {
    this.child?.kill();
    rmSync(this.home, { recursive: true, force: true });
  }
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

/** Opens the page and waits until start-up is over. */
export async function openPage(browser: Browser, server: DevServer): Promise<Page> {
  const page = await browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto(server.pageUrl);
  await page.getByRole('tab', { name: '⚙ Einstellungen' }).waitFor();
  return page;
}

export type Handler = (req: IncomingMessage, res: ServerResponse) => void;

/** A loopback HTTP server; `requests` records method and path of each call. */
export class TestHttpServer {
  readonly requests: { method: string; url: string; origin?: string }[] = [];
  private server: Server;

  constructor(handler: Handler) {
    this.server = createServer((req, res) => {
      this.requests.push({ method: req.method ?? '', url: req.url ?? '', origin: req.headers.origin });
      handler(req, res);
    });
  }

  async start(): Promise<string> {
    await new Promise<void>((ok) => this.server.listen(0, '127.0.0.1', ok));
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    await new Promise<void>((ok) => this.server.close(() => ok()));
  }
}

/** A portal that answers the public legal endpoint with `status`, cross-origin. */
export function portalAnswering(status: number): TestHttpServer {
  return new TestHttpServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    res.writeHead(req.url === '/api/settings/public/legal' ? status : 404, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
}

/** A loopback address that refuses connections. */
export async function closedPortUrl(): Promise<string> {
  const s = new TestHttpServer(() => {});
  const url = await s.start();
  await s.stop();
  return url;
}

/**
 * DCMTK's storescp on a free loopback port, storing into `folder`, once it
 * answers a C-ECHO. The port was free when chosen; when another program takes
 * it first, storescp ends and another port is tried.
 */
export async function startStoreScp(
  folder: string,
): Promise<{ port: number; child: ChildProcess; stop: () => void }> {
  const end = Date.now() + 90_000;
  for (;;) {
    const port = Number(new URL(await closedPortUrl()).port);
    const child = spawn('storescp', ['--output-directory', folder, String(port)], { stdio: 'ignore' });
    while (child.exitCode === null && child.signalCode === null) {
      if (spawnSync('echoscu', ['-to', '5', '127.0.0.1', String(port)]).status === 0) {
        return { port, child, stop: () => child.kill() };
      }
      if (Date.now() > end) {
        child.kill();
        throw new Error('storescp did not answer a C-ECHO');
      }
      await new Promise((ok) => setTimeout(ok, 100));
    }
    if (Date.now() > end) throw new Error('storescp could not start');
  }
}

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** A finding that is known and kept: axe's rule `rule` on elements inside `within` (a CSS selector). */
export interface KeptFinding {
  rule: string;
  within: string;
}

/**
 * axe-core's serious and critical findings on the page as it shows now, one
 * line each ("rule: selector — help"), leaving out the `kept` ones; and a page
 * without a level-one heading.
 */
export async function accessibilityFindings(page: Page, kept: KeptFinding[] = []): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (keep: KeptFinding[]) => {
    type Node = { target: string[]; impact?: string };
    type Violation = { id: string; impact?: string; help: string; nodes: Node[] };
    const axe = (window as unknown as { axe: { run: (o: object) => Promise<{ violations: Violation[] }> } }).axe;
    const { violations } = await axe.run({ resultTypes: ['violations'] });
    const isKept = (rule: string, node: Node) =>
      keep.some((k) => k.rule === rule && !!document.querySelector(node.target.join(' '))?.closest(k.within));
    const lines: string[] = [];
    for (const v of violations) {
      for (const node of v.nodes) {
        const impact = node.impact ?? v.impact ?? '';
        if ((impact === 'serious' || impact === 'critical' || v.id === 'page-has-heading-one') && !isKept(v.id, node)) {
          lines.push(`${v.id}: ${node.target.join(' ')} — ${v.help}`);
        }
      }
    }
    return lines;
  }, kept);
}
