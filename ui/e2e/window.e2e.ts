// The real program under Xvfb: the page loads in the WebKitGTK web view, a
// command makes the round trip, and the page reaches an http:// portal on
// another origin; a DLX import runs; the send log of an earlier run is shown;
// the window repaints during a long send to storescp, and closing it while
// the send runs asks first.
// Keeps screenshots. Every wait is for something on the screen or on disk,
// with generous limits: a loaded machine is slow, not wrong.
import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { PracticePortal, SourcePortal } from './standins';
import { portalAnswering, startStoreScp, type TestHttpServer } from './support';

const BUILD_DIR = process.env.QZ_BUILD_DIR ?? resolve(__dirname, '../../build');
const ARTIFACTS = join(BUILD_DIR, 'test-artifacts');

let xvfb: ChildProcess;
let program: ChildProcess | undefined;
let display = '';
let portal: TestHttpServer;
let source: SourcePortal | undefined;
let dlxProgram: ChildProcess | undefined;
let logProgram: ChildProcess | undefined;
let workProgram: ChildProcess | undefined;
let pacs: ChildProcess | undefined;
const home = mkdtempSync(join(tmpdir(), 'qz-window-'));
const WAIT = 90_000;

const run = (cmd: string, args: string[]) =>
  execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

async function until(what: string, check: () => boolean, timeoutMs = WAIT) {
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

/** The colour a CSS hsl() value paints, as RRGGBB. */
function hsl(h: number, s: number, l: number): string {
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [f(0), f(8), f(4)].map((x) => Math.round(x * 255).toString(16).padStart(2, '0').toUpperCase()).join('');
}

const WHITE = 'FFFFFF'; // cards and the header
const SECONDARY = hsl(210, 40, 96.1); // secondary buttons and inactive sub-tabs
const SUCCESS_ALERT = hsl(142, 76, 96);
const ERROR_ALERT = hsl(0, 86, 97);
const CHIP_OK = hsl(142, 76, 92);
const CHIP_FAIL = hsl(0, 86, 94);

/**
 * The page is drawn: the white header and the first card, but not a blank
 * white view (before that, the host page shows only a spinner on its own colour).
 */
const pageDrawn = (count: (hex: string) => number) => count(WHITE) > 40_000 && count(WHITE) < 500_000;

/** Takes screenshots until `check` holds for one; returns the pixel counts it looked at. */
async function screenUntil(
  what: string,
  shot: string,
  check: (count: (hex: string) => number) => boolean,
  timeoutMs = WAIT,
) {
  await until(
    what,
    () => {
      run('import', ['-window', 'root', shot]);
      return check((hex) => countPixels(shot, hex));
    },
    timeoutMs,
  );
}

/**
 * The visible window of this very program. Asked again until it shows: a
 * search that meets a window being destroyed (an earlier program's) fails
 * with BadWindow, and an earlier program's window must never be taken.
 */
async function windowOf(child: ChildProcess): Promise<string> {
  let window = '';
  await until('the window', () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the program ended (${child.exitCode ?? child.signalCode}) before its window showed`);
    }
    const search = spawnSync(
      'xdotool',
      ['search', '--all', '--onlyvisible', '--pid', String(child.pid), '--name', '^Quillmar Zuvezo$'],
      { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' },
    );
    window = search.status === 0 ? search.stdout.trim().split('\n')[0] : '';
    return window !== '';
  });
  return window;
}

/** Starts the program for `userHome` and focuses its window once the page is drawn. */
async function startProgram(
  userHome: string,
  shot: string,
  moreEnv: Record<string, string> = {},
): Promise<{ child: ChildProcess; window: string; keys: (...k: string[]) => void }> {
  const env = { ...process.env, DISPLAY: display, HOME: userHome, XDG_CONFIG_HOME: '', ...moreEnv };
  const child = spawn(join(BUILD_DIR, 'quillmar-zuvezo'), [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    const window = await windowOf(child);
    await screenUntil('the page', shot, pageDrawn);
    run('xdotool', ['windowfocus', '--sync', window]);
    return { child, window, keys: (...k: string[]) => void run('xdotool', ['key', '--delay', '60', ...k]) };
  } catch (e) {
    // A program left running would take the keys meant for the next test's window.
    await stopProgram(child);
    throw e;
  }
}

/** Ends a program and waits until its window is gone. */
async function stopProgram(child: ChildProcess | undefined) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((ok) => child.once('exit', ok));
  child.kill();
  await ended;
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
  logProgram?.kill();
  workProgram?.kill();
  pacs?.kill('SIGCONT');
  pacs?.kill();
  await source?.stop();
  xvfb?.kill();
  await portal?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the real window loads the page, runs commands and reaches the portal', { timeout: 300_000 }, async () => {
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: '' };
  program = spawn(join(BUILD_DIR, 'quillmar-zuvezo'), [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  let exitCode: number | null = null;
  program.once('exit', (code) => (exitCode = code));

  // The page's start-up clean-up removes the old file: page loaded, command answered.
  await until('the start-up clean-up', () => !existsSync(join(home, 'history', 'old.zip')));
  expect(exitCode).toBeNull();

  const window = await windowOf(program);
  expect(run('xdotool', ['getwindowgeometry', window])).toContain('960x680');
  const shot = join(ARTIFACTS, 'settings-window.png');
  await screenUntil('the page', shot, pageDrawn);
  run('xdotool', ['windowfocus', '--sync', window]);
  // Keyboard only: tabs → "⚙ Einstellungen" → sub-tab "Portal" → "Testen".
  const keys = (...k: string[]) => run('xdotool', ['key', '--delay', '60', ...k]);
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Return');
  // The settings screen: its sub-tabs and the four folder buttons are secondary buttons.
  let general = 0;
  await screenUntil('the settings screen', shot, (count) => count(SECONDARY) > 2000 && (general = count(WHITE)) > 0);
  keys('Tab', 'Tab', 'Return');
  // The portal sub-tab's card is far shorter than the general one's folder list.
  await screenUntil('the portal sub-tab', shot, (count) => count(WHITE) < general - 50_000);
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Return');

  await until('the portal request', () => portal.requests.length > 0);
  expect(portal.requests[0]).toMatchObject({ method: 'GET', url: '/api/settings/public/legal' });
  expect(portal.requests[0].origin).toMatch(/^app:\/\//);

  // The success alert's background shows once the answer was readable.
  await screenUntil('the success alert', shot, (count) => count(SUCCESS_ALERT) > 1000);
  expect(countPixels(shot, ERROR_ALERT)).toBe(0); // no error alert
});

test('a DLX import runs in the real window', { timeout: 300_000 }, async () => {
  await stopProgram(program);
  source = await new SourcePortal().start();
  const dlxHome = mkdtempSync(join(tmpdir(), 'qz-window-dlx-'));
  const downloads = join(dlxHome, 'downloads');
  mkdirSync(join(dlxHome, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(
    join(dlxHome, '.config', '.QuillmarBridge', 'config.json'),
    JSON.stringify({ importMode: 'local', downloadDir: downloads }),
  );
  const shot = join(ARTIFACTS, 'dlx-window.png');
  const started = await startProgram(dlxHome, shot);
  dlxProgram = started.child;
  const keys = started.keys;
  // Tabs (4) → the DLX-URL field; type the link and submit with Return.
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab');
  run('xdotool', ['type', '--delay', '20', source.link('open')]);
  keys('Return');
  await until('the study list', () => source!.paths.includes('/dlx/v1/list'));
  // Drawn: the selection's "Zurück" is the first secondary button on this tab.
  await screenUntil('the selection', shot, (count) => count(SECONDARY) > 500);
  // The focus is on the selection's heading: "Alle auswählen", "Keine", the
  // three importable studies, "Zurück", then the import button.
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
  // Exactly the three downloads (while one is under way, its temporary file
  // stands beside the others).
  const expected = ['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip', 'dlx-1.2.826.0.1.3.zip'].join();
  // They lie in the import's own folder below the download folder.
  const downloaded = () =>
    readdirSync(downloads, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => e.name)
      .sort()
      .join();
  await until('the downloads', () => existsSync(downloads) && downloaded() === expected);
  // The result: "✔ 3 von 3 …" on a success alert.
  await screenUntil('the result', shot, (count) => count(SUCCESS_ALERT) > 1000);
  expect(downloaded()).toBe(expected);
  expect(readdirSync(downloads)).toEqual([expect.stringMatching(/^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_DLX_3_Studien$/)]);
  await stopProgram(dlxProgram);
  rmSync(dlxHome, { recursive: true, force: true });
});

test('the date answer reads and takes TT.MM.JJJJ under an English locale', { timeout: 300_000 }, async () => {
  await stopProgram(dlxProgram);
  source ??= await new SourcePortal().start();
  const dateHome = mkdtempSync(join(tmpdir(), 'qz-window-date-'));
  mkdirSync(join(dateHome, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(join(dateHome, '.config', '.QuillmarBridge', 'config.json'), '{}');
  const shot = join(ARTIFACTS, 'date-window.png');
  // The locale that made a date input read MM/DD/YYYY with an English calendar.
  const started = await startProgram(dateHome, shot, { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' });
  dlxProgram = started.child;
  const { keys } = started;
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab');
  run('xdotool', ['type', '--delay', '20', source.link('ask')]);
  keys('Return');
  // The questions: "Zurück" is the first secondary button on this tab, and
  // the focus has gone to the first answer, the birth date.
  await screenUntil('the questions', shot, (count) => count(SECONDARY) > 500);
  const asked = source.tfaAnswers.length;
  run('xdotool', ['type', '--delay', '60', '24.12.1980']);
  keys('Tab');
  run('xdotool', ['type', '--delay', '60', '4711']);
  keys('Return');
  await until('the answers', () => source!.tfaAnswers.length > asked);
  expect(source.tfaAnswers.at(-1)).toEqual([
    { questionId: 'birth', answer: '19801224' },
    { questionId: 'pin', answer: '4711' },
  ]);
  await stopProgram(dlxProgram);
  rmSync(dateHome, { recursive: true, force: true });
});

test('the send log of an earlier run is shown again', { timeout: 300_000 }, async () => {
  await stopProgram(dlxProgram);
  const logHome = mkdtempSync(join(tmpdir(), 'qz-window-log-'));
  const folder = join(logHome, '.config', '.QuillmarBridge');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'config.json'), '{}');
  const entry = (sent: number, failed: number, errors: string[]) => ({
    timestamp: '3.2.2026, 14:05:09',
    target: 'PACS@10.0.0.5:104',
    sent,
    failed,
    errors,
    kind: 'dlx',
    source: 'dlx.klinik.example',
    patientName: 'DOE, JANE',
    studyDate: '31.01.2024',
    studyDescription: 'CT Thorax',
    fileName: null,
  });
  const log = [entry(12, 0, []), entry(3, 2, ['a.dcm: Status A700H', 'b.dcm: Status A700H']), entry(0, 1, ['Keine DICOM-Dateien im ZIP-Container gefunden'])]
    .map((e) => JSON.stringify(e) + '\n')
    .join('');
  writeFileSync(join(folder, 'sendlog.jsonl'), log, { mode: 0o600 });

  const shot = join(ARTIFACTS, 'sendlog-window.png');
  const started = await startProgram(logHome, shot);
  logProgram = started.child;
  // Tabs: the third is "📤 DICOM-Versand".
  started.keys('Tab', 'Tab', 'Tab', 'Return');
  // Three entries: three green chips, two red ones.
  await screenUntil('the restored entries', shot, (count) => count(CHIP_FAIL) > 400 && count(CHIP_OK) > 600);
  expect(readFileSync(join(folder, 'sendlog.jsonl'), 'utf8')).toBe(log);
  await stopProgram(logProgram);
  rmSync(logHome, { recursive: true, force: true });
});

// A study of many small images, sent to storescp. While storescp is stopped
// (SIGSTOP) the send waits for its answer, so the test can look at the window
// while the send is known to run (up to the program's 60-second reply limit;
// what the test waits for meanwhile takes seconds).
const IMAGES = 2000;
const PRIMARY = hsl(222.2, 47.4, 11.2); // primary buttons
const CLOSE_WINDOW = join(BUILD_DIR, 'tests', 'close_window');

/** pydicom writes `count` small secondary-capture images of one study into a folder. */
const MAKE_IMAGES = `
import sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid
folder, count = sys.argv[1], int(sys.argv[2])
study, series = generate_uid(), generate_uid()
for i in range(count):
    uid = generate_uid()
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = uid
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = SecondaryCaptureImageStorage, uid
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
    ds.PatientName, ds.PatientID, ds.Modality, ds.InstanceNumber = 'ROE^RICHARD', '42', 'OT', i + 1
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.Rows = ds.Columns = 8
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.PixelData = bytes(64)
    ds.save_as(f'{folder}/IM{i:05d}.dcm', write_like_original=False)
`;

let manyImages: Buffer | undefined;

/** The ZIP container of the study of many images, made once. */
function manyImagesZip(): Buffer {
  if (!manyImages) {
    const dir = mkdtempSync(join(tmpdir(), 'qz-window-images-'));
    const folder = join(dir, 'study');
    mkdirSync(folder);
    execFileSync('/usr/bin/python3', ['-c', MAKE_IMAGES, folder, String(IMAGES)]);
    execFileSync('7zz', ['a', '-tzip', '-bd', '-bso0', join(dir, 'study.zip'), '.'], { cwd: folder });
    manyImages = readFileSync(join(dir, 'study.zip'));
    rmSync(dir, { recursive: true, force: true });
  }
  return manyImages;
}

/** storescp on a free loopback port, once it answers a C-ECHO. */
async function startPacs(folder: string): Promise<number> {
  mkdirSync(folder, { recursive: true });
  const scp = await startStoreScp(folder);
  pacs = scp.child;
  return scp.port;
}

/**
 * A program whose DLX import sends the study of many images to storescp in
 * DICOM mode: the import is started and the first images have arrived.
 */
async function startLongSend(name: string) {
  await stopProgram(program);
  await stopProgram(dlxProgram);
  await stopProgram(logProgram);
  source ??= await new SourcePortal().start();
  source.serveContainer('st-files', manyImagesZip());
  const work = mkdtempSync(join(tmpdir(), `qz-window-${name}-`));
  const dir = (d: string) => join(work, d);
  const port = await startPacs(dir('pacs'));
  mkdirSync(join(work, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(
    join(work, '.config', '.QuillmarBridge', 'config.json'),
    JSON.stringify({
      importMode: 'dicom',
      dicomAet: 'STORESCP',
      dicomHost: '127.0.0.1',
      dicomPort: port,
      tmpDir: dir('tmp'),
      historyDir: dir('history'),
      errorDir: dir('errors'),
    }),
  );
  const shot = join(ARTIFACTS, `${name}-window.png`);
  const started = await startProgram(work, shot);
  workProgram = started.child;
  const { keys } = started;
  keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab');
  run('xdotool', ['type', '--delay', '20', source.link('open')]);
  keys('Return');
  await until('the study list', () => source!.paths.includes('/dlx/v1/list'));
  await screenUntil('the selection', shot, (count) => count(SECONDARY) > 500);
  // Only the study of many images: past "Alle auswählen" and "Keine", untick
  // the first and the third, then "Zurück" and the import button.
  keys('Tab', 'Tab', 'Tab', 'space', 'Tab', 'Tab', 'space', 'Tab', 'Tab', 'Return');
  const received = () => (existsSync(dir('pacs')) ? readdirSync(dir('pacs')).length : 0);
  await until('the first images at the PACS', () => received() > 0);
  return { ...started, work, dir, received, shot };
}

/** The bounding box of the pixels of exactly this colour, within `region` (WxH+X+Y) if given. */
function boxOf(shot: string, hex: string, region?: string) {
  const crop = region ? ['-crop', region, '+repage'] : [];
  const box = run('convert', [shot, ...crop, '-fill', 'black', '+opaque', `#${hex}`, '-fill', 'white', '-opaque', `#${hex}`, '-format', '%@', 'info:']);
  const m = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(box.trim());
  if (!m) return undefined;
  const [w, h, x, y] = m.slice(1).map(Number);
  return w > 10 && h > 10 ? { w, h, x, y } : undefined;
}

/** Two screenshots differ in at least one pixel. */
const differ = (a: string, b: string) => spawnSync('compare', ['-metric', 'AE', a, b, 'null:']).status === 1;

/**
 * The close question: the backdrop dims the page, so the only white left is
 * the question's box and the only secondary colour its "Weiter importieren".
 * Returns where to click its two buttons.
 */
function closeQuestion(shot: string) {
  const white = countPixels(shot, WHITE);
  if (white === 0 || white > 150_000) return undefined;
  const keep = boxOf(shot, SECONDARY);
  if (!keep) return undefined;
  // "Beenden" stands right of it in the same row.
  const right = `400x${keep.h}+${keep.x + keep.w}+${keep.y}`;
  const end = boxOf(shot, PRIMARY, right);
  if (!end) return undefined;
  return {
    keep: { x: keep.x + keep.w / 2, y: keep.y + keep.h / 2 },
    end: { x: keep.x + keep.w + end.x + end.w / 2, y: keep.y + end.y + end.h / 2 },
  };
}

function click(at: { x: number; y: number }) {
  run('xdotool', ['mousemove', '--sync', String(Math.round(at.x)), String(Math.round(at.y)), 'click', '1']);
}

test('the window repaints during a long send, which then ends properly', { timeout: 900_000 }, async () => {
  const send = await startLongSend('send');
  // The send waits for storescp: the window shows some progress.
  pacs!.kill('SIGSTOP');
  const before = join(ARTIFACTS, 'send-before.png');
  run('import', ['-window', 'root', before]);
  // Fifty images later, with the send waiting again, the window shows other progress.
  const later = send.received() + 50;
  pacs!.kill('SIGCONT');
  await until('fifty more images', () => send.received() >= later);
  pacs!.kill('SIGSTOP');
  expect(send.received()).toBeLessThan(IMAGES);
  const after = join(ARTIFACTS, 'send-after.png');
  await until('a repaint during the send', () => {
    run('import', ['-window', 'root', after]);
    return differ(before, after);
  });
  expect(send.received()).toBeLessThan(IMAGES);
  pacs!.kill('SIGCONT');

  // The result: "✔ 1 von 1 …" on a success alert; every image sent, the ZIP in the history.
  // A loaded machine sends slowly: the limit is generous.
  await screenUntil('the result', send.shot, (count) => count(SUCCESS_ALERT) > 1000, 600_000);
  expect(send.received()).toBe(IMAGES);
  const [imported] = readdirSync(send.dir('history'));
  expect(readdirSync(join(send.dir('history'), imported))).toEqual(['dlx-1.2.826.0.1.2.zip']);
  expect(source!.downloads.at(-1)).toBe('st-files');
  expect(workProgram!.exitCode).toBeNull();
  await stopProgram(workProgram);
  pacs!.kill();
  rmSync(send.work, { recursive: true, force: true });
});

test('closing the window during a send asks first', { timeout: 600_000 }, async () => {
  const send = await startLongSend('close');
  let exitCode: number | null | undefined;
  const ended = new Promise<void>((ok) =>
    workProgram!.once('exit', (code) => {
      exitCode = code;
      ok();
    }),
  );
  pacs!.kill('SIGSTOP');
  const asked = join(ARTIFACTS, 'close-asked.png');
  let question: ReturnType<typeof closeQuestion>;
  const askToClose = async () => {
    run(CLOSE_WINDOW, [send.window]);
    await until('the close question', () => {
      run('import', ['-window', 'root', asked]);
      return (question = closeQuestion(asked)) !== undefined;
    });
  };

  // "Weiter importieren": the question goes, the window stays and the send goes on.
  await askToClose();
  click(question!.keep);
  const open = join(ARTIFACTS, 'close-kept.png');
  await screenUntil('the question gone', open, (count) => count(WHITE) > 150_000);
  const later = send.received() + 50;
  pacs!.kill('SIGCONT');
  await until('fifty more images', () => send.received() >= later);
  pacs!.kill('SIGSTOP');
  expect(exitCode).toBeUndefined();

  // "Beenden": the send stops and the program ends with 0.
  await askToClose();
  click(question!.end);
  // The image in flight counts as not sent; the node may still store it once it runs again.
  pacs!.kill('SIGCONT');
  await ended;
  expect(exitCode).toBe(0);
  expect(send.received()).toBeLessThan(IMAGES);
  // Not all sent: the ZIP is not moved to the history but kept.
  expect(existsSync(send.dir('history')) ? readdirSync(send.dir('history')) : []).toEqual([]);
  const kept = readdirSync(send.work, { recursive: true }).map(String);
  expect(kept.some((f) => f.endsWith('dlx-1.2.826.0.1.2.zip'))).toBe(true);
  // The window closed only after the study's send-log entry was stored: what went out, and the rest as not sent.
  const stored = readFileSync(join(send.work, '.config', '.QuillmarBridge', 'sendlog.jsonl'), 'utf8');
  const entries = stored.trim().split('\n').map((l) => JSON.parse(l) as { sent: number; failed: number; errors: string[] });
  expect(entries).toHaveLength(1);
  expect(entries[0].sent + entries[0].failed).toBe(IMAGES);
  expect(entries[0].sent).toBeLessThanOrEqual(send.received());
  expect(send.received() - entries[0].sent).toBeLessThanOrEqual(1);
  expect(entries[0].errors.some((e) => e.endsWith('Nicht gesendet: abgebrochen'))).toBe(true);
  pacs!.kill();
  rmSync(send.work, { recursive: true, force: true });
});

// The portal job is the page's own request: no command runs while the portal
// holds it, yet closing the window asks first, and "Beenden" ends the import
// and the program.
test('closing the window while the page waits for the portal asks first', { timeout: 600_000 }, async () => {
  await stopProgram(workProgram);
  source ??= await new SourcePortal().start();
  const practice = await new PracticePortal().start();
  practice.holdJobs();
  const work = mkdtempSync(join(tmpdir(), 'qz-window-portal-'));
  mkdirSync(join(work, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(
    join(work, '.config', '.QuillmarBridge', 'config.json'),
    JSON.stringify({ importMode: 'portal', backendUrl: practice.url, backendToken: practice.token }),
  );
  const shot = join(ARTIFACTS, 'portal-close-window.png');
  try {
    const started = await startProgram(work, shot);
    workProgram = started.child;
    const ended = new Promise<number | null>((ok) => workProgram!.once('exit', ok));
    const { keys } = started;
    keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab');
    run('xdotool', ['type', '--delay', '20', source.link('open')]);
    keys('Return');
    await until('the study list', () => source!.paths.includes('/dlx/v1/list'));
    await screenUntil('the selection', shot, (count) => count(SECONDARY) > 500);
    // From the selection's heading: "Alle auswählen", "Keine", three studies, "Zurück", the import button.
    keys('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
    await until('the portal job', () => practice.jobs.length > 0);

    run(CLOSE_WINDOW, [started.window]);
    let question: ReturnType<typeof closeQuestion>;
    await until('the close question', () => {
      run('import', ['-window', 'root', shot]);
      return (question = closeQuestion(shot)) !== undefined;
    });
    expect(workProgram.exitCode).toBeNull();
    click(question!.end);
    expect(await ended).toBe(0);
  } finally {
    await stopProgram(workProgram);
    await practice.stop();
    rmSync(work, { recursive: true, force: true });
  }
});

test('the media tab shows a medium by patient and study in the real window', { timeout: 300_000 }, async () => {
  await stopProgram(program);
  const mediaHome = mkdtempSync(join(tmpdir(), 'qz-window-media-'));
  const medium = join(mediaHome, 'cd');
  const studies = [
    { patient: 'MUSTER^ERIKA', id: 'P1', date: '20240131', description: 'CT Thorax', modality: 'CT', series: [3, 2] },
    { patient: 'ROE^JOHN', id: 'P2', date: '20230102', description: 'Rö Hand', modality: 'CR', series: [2] },
  ];
  execFileSync('/usr/bin/python3', [join(__dirname, 'fixtures', 'make_medium.py'), medium, JSON.stringify(studies)]);
  mkdirSync(join(mediaHome, '.config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(join(mediaHome, '.config', '.QuillmarBridge', 'config.json'), JSON.stringify({ importMode: 'local' }));
  const shot = join(ARTIFACTS, 'media-window.png');
  const started = await startProgram(mediaHome, shot);
  workProgram = started.child;
  const keys = started.keys;
  // The second tab, then past the other two tabs into the path field.
  keys('Tab', 'Tab', 'Return');
  keys('Tab', 'Tab', 'Tab');
  run('xdotool', ['type', '--delay', '20', medium]);
  // "📁 Auswählen", then "Scannen".
  keys('Tab', 'Tab', 'Return');
  // Two patients: the warning line (an error-coloured alert) and the patients' rows on the secondary colour.
  await screenUntil('the grouped list', shot, (count) => count(ERROR_ALERT) > 4000 && count(SECONDARY) > 20000);
  await stopProgram(workProgram);
  rmSync(mediaHome, { recursive: true, force: true });
});
