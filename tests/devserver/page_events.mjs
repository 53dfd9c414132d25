// The page's side of the pushed events, in Chromium against the development
// server: progress of a job reaches the page's transport through the event
// stream, a job is cancelled through cancel_job (its commands fail with the
// cancelled code beside their text), and a close request reaches the page,
// which confirms it.
//   node page_events.mjs BUILD_DIR UI_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const [buildDir, uiDir] = process.argv.slice(2).map((p) => resolve(p));
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');
const token = 'page-events';
const home = mkdtempSync(join(tmpdir(), 'qz-events-'));
const server = spawn(join(buildDir, 'quillmar-devserver'), ['--port', '0', '--token', token], {
  env: { ...process.env, XDG_CONFIG_HOME: home },
  stdio: ['ignore', 'pipe', 'inherit'],
});
let browser;
try {
  const url = await new Promise((ok, fail) => {
    createInterface({ input: server.stdout }).once('line', ok);
    server.once('exit', (code) => fail(new Error(`devserver ended with ${code}`)));
  });
  const get = async (path) =>
    (await (await fetch(url + path.slice(1), { headers: { 'X-Bridge-Token': token } })).json()).ok;
  const post = async (path, body) =>
    (
      await (
        await fetch(url + path.slice(1), {
          method: 'POST',
          headers: { 'X-Bridge-Token': token, 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        })
      ).json()
    ).ok;
  const until = async (what, check) => {
    const end = Date.now() + 90_000;
    while (!(await check())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((ok) => setTimeout(ok, 50));
    }
  };

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto(`${url}#token=${token}`);
  await page.evaluate(() => {
    window.seen = [];
    window.__QZ_BRIDGE__.onEvent((e) => window.seen.push(e));
  });
  await until('the event stream', async () => (await get('/__test/event-streams')) >= 1);

  // Progress of a job, in order, before its answer.
  const answer = await page.evaluate(() => window.__QZ_BRIDGE__.invoke('test_progress', { count: 4 }, 'import-1'));
  assert.equal(answer, 4);
  await page.waitForFunction(() => window.seen.length >= 4);
  assert.deepEqual(
    await page.evaluate(() => window.seen),
    [1, 2, 3, 4].map((done) => ({
      kind: 'progress',
      job: 'import-1',
      command: 'test_progress',
      progress: { stage: 'test', done, total: 4 },
    })),
  );

  // A running command of a job and a later one, cancelled from the page.
  await page.evaluate(() => {
    window.held = window.__QZ_BRIDGE__.invoke('test_hold', { gate: 'page-gate' }, 'import-2').catch((e) => `err: ${e} (${e.code})`);
  });
  await page.waitForFunction(() => window.seen.some((e) => e.job === 'import-2'));
  await page.evaluate(() => window.__QZ_BRIDGE__.service('cancel_job', { job: 'import-2' }));
  assert.equal(await page.evaluate(() => window.held), 'err: Warten abgebrochen (cancelled)');
  assert.equal(
    await page.evaluate(() => window.__QZ_BRIDGE__.invoke('test_note', { text: 'x' }, 'import-2').catch((e) => `err: ${e} (${e.code})`)),
    'err: abgebrochen (cancelled)',
  );
  // A failure nobody cancelled has no code.
  assert.equal(
    await page.evaluate(() => window.__QZ_BRIDGE__.invoke('no_such_command', {}).catch((e) => `err: ${e} (${e.code})`)),
    'err: command no_such_command not found (null)',
  );

  // Closing while busy asks the page; the page confirms and the window closes
  // once the work has ended.
  await page.evaluate(() => {
    window.__QZ_BRIDGE__.onEvent((e) => {
      if (e.kind === 'close_requested') void window.__QZ_BRIDGE__.service('confirm_close', {});
    });
    window.held = window.__QZ_BRIDGE__.invoke('test_hold', { gate: 'close-gate' }, 'import-3').catch((e) => `err: ${e}`);
  });
  await page.waitForFunction(() => window.seen.some((e) => e.job === 'import-3'));
  assert.deepEqual(await post('/__test/close', {}), { asked: true });
  await page.waitForFunction(() => window.seen.some((e) => e.kind === 'close_requested'));
  assert.equal(await page.evaluate(() => window.held), 'err: Warten abgebrochen');
  await until('the close', () => get('/__test/closed'));
  console.log('page events: ok');
} finally {
  await browser?.close();
  server.kill();
  rmSync(home, { recursive: true, force: true });
}
