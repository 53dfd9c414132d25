// The real program under Xvfb: the page loads in the WebKitGTK web view, a
// command makes the round trip, and the page reaches an http:// portal on
// another origin. Keeps a screenshot of the settings screen.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { SourcePortal } from './standins';
import { portalAnswering, type TestHttpServer } from './support';

const BUILD_DIR = process.env.QZ_BUILD_DIR ?? resolve(__dirname, '../../build');
const ARTIFACTS = join(BUILD_DIR, 'test-artifacts');

let xvfb: ChildProcess;
let program: ChildProcess | undefined;
let display = '';
let portal: TestHttpServer;
let source: SourcePortal | undefined;
let dlxProgram: ChildProcess | undefined;
const home = mkdtempSync(join(tmpdir(), 'qz-window-'));

const run = (cmd: string, args: string[]) =>
  execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

async function until(what: string, check: () => boolean, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Pixels of exactly this colour in a screenshot of the whole screen. */
function countPixels(shot: string, hex: string): number {
  const histogram = run('convert', [shot, '-format', '%c', 'histogram:info:-']);
  const line = histogram.split('\n').find((l) => l.includes(`#${hex}`));
  return line ? Number.parseInt(line.trim(), 10) : 0;
}

beforeAll(async () => {
  // -noreset: the server must not reset when the first program's window goes
  // away, or the next connection can fail while it does.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
  });
  display = await new Promise<string>((ok) =>
    xvfb.stdio[3]!.once('data', (d: Buffer) => ok(`:${d.toString().trim()}`)),
  );
  portal = portalAnswering(200);
  const portalUrl = await portal.start();

  const history = join(home, 'history');
  mkdirSync(history);
  writeFileSync(join(history, 'old.zip'), 'x');
  utimesSync(join(history, 'old.zip'), new Date('2020-01-01'), new Date('2020-01-01'));
  mkdirSync(join(home, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(
    join(home, '.config', '.QuillmarBridge', 'config.json'),
    JSON.stringify({ historyDir: history, historyDays: 1, backendUrl: portalUrl, backendToken: 't' }),
  );
  mkdirSync(ARTIFACTS, { recursive: true });
});

afterAll(async () => {
  program?.kill();
  dlxProgram?.kill();
  await source?.stop();
  xvfb?.kill();
  await portal?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the real window loads the page, runs commands and reaches the portal', async () => {
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: '' };
  program = spawn(join(BUILD_DIR, 'quillmar-zuvezo'), [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  let exitCode: number | null = null;
  program.once('exit', (code) => (exitCode = code));

  // The page's start-up clean-up removes the old file: page loaded, command answered.
  await until('the start-up clean-up', () => !existsSync(join(home, 'history', 'old.zip')));
  expect(exitCode).toBeNull();

  const window = run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Quillmar Zuvezo$']).trim().split('\n')[0];
  expect(run('xdotool', ['getwindowgeometry', window])).toContain('960x680');
  run('xdotool', ['windowfocus', '--sync', window]);
  // Keyboard only: tabs → "⚙ Einstellungen" → sub-tab "Portal" → "Testen".
  const keys = (...k: string[]) => run('xdotool', ['key', '--delay', '60', ...k]);
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Return');
  await sleep(300);
  keys('Tab', 'Tab', 'Return');
  await sleep(300);
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Return');

  await until('the portal request', () => portal.requests.length > 0);
  expect(portal.requests[0]).toMatchObject({ method: 'GET', url: '/api/settings/public/legal' });
  expect(portal.requests[0].origin).toMatch(/^app:\/\//);

  // The success alert's background, hsl(142,76%,96%), shows once the answer was readable.
  const shot = join(ARTIFACTS, 'settings-window.png');
  await until('the success alert', () => {
    run('import', ['-window', 'root', shot]);
    return countPixels(shot, 'EDFDF3') > 1000;
  });
  expect(countPixels(shot, 'FEF1F1')).toBe(0); // no error alert
});

test('a DLX import runs in the real window', async () => {
  program?.kill();
  source = await new SourcePortal().start();
  const dlxHome = mkdtempSync(join(tmpdir(), 'qz-window-dlx-'));
  const downloads = join(dlxHome, 'downloads');
  mkdirSync(join(dlxHome, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(
    join(dlxHome, '.config', '.QuillmarBridge', 'config.json'),
    JSON.stringify({ importMode: 'local', downloadDir: downloads }),
  );
  const env = { ...process.env, DISPLAY: display, HOME: dlxHome, XDG_CONFIG_HOME: '' };
  dlxProgram = spawn(join(BUILD_DIR, 'quillmar-zuvezo'), [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const window = run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Quillmar Zuvezo$']).trim().split('\n')[0];
  await sleep(3000); // the page's start-up
  run('xdotool', ['windowfocus', '--sync', window]);
  const keys = (...k: string[]) => run('xdotool', ['key', '--delay', '60', ...k]);
  // Tabs (4) → the DLX-URL field; type the link and submit with Return.
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab');
  run('xdotool', ['type', '--delay', '20', source.link('open')]);
  keys('Return');
  await until('the study list', () => source!.paths.includes('/dlx/v1/list'));
  await sleep(1000); // drawn
  run('import', ['-window', 'root', join(ARTIFACTS, 'dlx-window.png')]);
  // The form that had the focus is gone; the next Tab goes on from where it
  // stood: the three importable studies, "Zurück", then the import button.
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
  await until('the downloads', () => existsSync(downloads) && readdirSync(downloads).length === 3, 30_000);
  expect(readdirSync(downloads).sort()).toEqual(['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip', 'dlx-1.2.826.0.1.3.zip']);
  run('import', ['-window', 'root', join(ARTIFACTS, 'dlx-window.png')]);
  rmSync(dlxHome, { recursive: true, force: true });
});
