// The page in Chromium against the browser window shell's app server (the
// program with QZ_PRINT_URL=1 prints the page address instead of opening a
// browser): the page trades its launch token for the session cookie, takes
// the token out of its address, loads, and calls through the bridge; a
// second browser with the same address gets nothing; the program ends with
// exit code 0 once the page has gone.
//   node app_window_page.mjs UI_DIR PROGRAM [WRAPPER_ARGS…]
// PROGRAM with its leading arguments starts the program: the Linux build of
// the shell, or the Windows program through scripts/wine-run.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const [uiDir, ...command] = process.argv.slice(2);
const { chromium } = createRequire(join(resolve(uiDir), 'package.json'))('playwright-core');
const home = mkdtempSync(join(tmpdir(), 'qz-appwindow-'));
const underWine = command[0].endsWith('wine-run');
// A path of this machine as the program names it (Wine: drive Z:).
const programPath = (path) => (underWine ? `Z:${path.replaceAll('/', '\\')}` : path);
// A port file that holds no port (on Linux, where the settings folder is the
// test's): the settings screen says what became of it.
if (!underWine) {
  mkdirSync(join(home, '.QuillmarBridge'));
  writeFileSync(join(home, '.QuillmarBridge', 'window-port'), 'achtzig\r\n');
}
const app = spawn(command[0], [...command.slice(1), '--gui', '--studyuid', '1.2.840.1'], {
  env: { ...process.env, QZ_PRINT_URL: '1', XDG_CONFIG_HOME: home, XDG_DATA_HOME: home },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const ended = new Promise((ok) => app.once('exit', (code, signal) => ok(signal ?? code)));
const launch = () =>
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
let browser;
let stranger;
try {
  const url = await new Promise((ok, fail) => {
    createInterface({ input: app.stdout }).once('line', (line) => ok(line.trim()));
    app.once('exit', (code) => fail(new Error(`the program ended with ${code}`)));
  });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/#launch=[0-9a-f]{64}$/);
  const origin = new URL(url).origin;

  browser = await launch();
  const page = await browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto(url);
  // The page itself: its header and the settings it loaded through the bridge.
  await page.locator('.header-title').waitFor();
  assert.equal(await page.evaluate(() => location.href), `${origin}/`);
  assert.deepEqual(await page.evaluate(() => window.__QZ_BRIDGE__.invoke('get_launch_args', {})), {
    studyuid: ['1.2.840.1'],
  });
  // The cookie is out of the page's reach.
  assert.equal(await page.evaluate(() => document.cookie), '');
  const cookies = await page.context().cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');
  // The whole-file read, as the portal upload uses it.
  const sample = join(home, 'sample.bin');
  writeFileSync(sample, Buffer.from([0, 1, 2, 250]));
  assert.deepEqual(
    await page.evaluate(async (p) => [...new Uint8Array(await window.__QZ_BRIDGE__.readFile(p))], programPath(sample)),
    [0, 1, 2, 250],
  );
  if (!underWine) {
    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    await page.getByText('enthielt keine Portnummer von 1024 bis 65535; sie wurde als').waitFor();
    await page.getByRole('tab', { name: '🔗 DLX-Import' }).click();
  }
  // A reload goes on with the cookie.
  await page.reload();
  assert.deepEqual(await page.evaluate(() => window.__QZ_BRIDGE__.invoke('get_launch_args', {})), {
    studyuid: ['1.2.840.1'],
  });

  // Another browser with the same address: the token is spent.
  stranger = await launch();
  const other = await stranger.newPage();
  await other.goto(url);
  assert.equal(
    await other.evaluate(() => window.__QZ_BRIDGE__.invoke('get_launch_args', {}).catch((e) => `err: ${e}`)),
    'err: forbidden',
  );
  // The window closes: the program notices the page has gone and ends.
  await stranger.close();
  stranger = undefined;
  await browser.close();
  browser = undefined;
  assert.equal(await ended, 0);
  console.log('app window page: ok');
} finally {
  await stranger?.close();
  await browser?.close();
  if (app.exitCode === null) app.kill();
  rmSync(home, { recursive: true, force: true });
}
