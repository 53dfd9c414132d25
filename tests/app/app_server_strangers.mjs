// Requests that must not cost the app server anything: from another web
// page (a foreign Origin) or without the session cookie, announcing or
// streaming a body far larger than memory. Each is answered 403 on its head
// alone, its body unread, and the page's own calls go on working.
// Then a page on another port of 127.0.0.1 in Chromium, in a browser that
// holds the session cookie (which every port of 127.0.0.1 shares), tries the
// bridge routes with a script, an image, fetch and an event source: every
// one is refused.
//   QZ_UI_DIR=ui node app_server_strangers.mjs PROGRAM [WRAPPER_ARGS…]
// PROGRAM with its leading arguments starts the program: the Linux build of
// the shell, or the Windows program through scripts/wine-run.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const command = process.argv.slice(2);
let browser;
let foreign;
const home = mkdtempSync(join(tmpdir(), 'qz-strangers-'));
const app = spawn(command[0], [...command.slice(1), '--gui', '--studyuid', '1.2.840.1'], {
  env: { ...process.env, QZ_PRINT_URL: '1', XDG_CONFIG_HOME: home, XDG_DATA_HOME: home },
  stdio: ['ignore', 'pipe', 'inherit'],
});

// Sends `head` and the first MiB of a body that is announced (or streamed)
// as far larger than memory, then waits: the status line of the answer. A
// server that reads the body first waits for the rest until it gives up.
function answerBeforeBody(port, head, chunked) {
  return new Promise((ok, fail) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    const block = Buffer.alloc(1 << 20, 'x');
    socket.on('connect', () => {
      socket.write(head);
      socket.write(chunked ? Buffer.concat([Buffer.from(`${block.length.toString(16)}\r\n`), block, Buffer.from('\r\n')]) : block);
    });
    socket.on('data', (d) => {
      answer += d.toString('latin1');
      if (answer.includes('\r\n')) {
        socket.destroy();
        ok(answer.slice(0, answer.indexOf('\r\n')));
      }
    });
    socket.on('error', (e) => (answer ? undefined : fail(e)));
    socket.on('close', () => (answer ? undefined : fail(new Error('closed without an answer'))));
  });
}

try {
  const url = await new Promise((ok, fail) => {
    createInterface({ input: app.stdout }).once('line', (line) => ok(line.trim()));
    app.once('exit', (code) => fail(new Error(`the program ended with ${code}`)));
  });
  const { port, origin } = new URL(url);
  const token = url.slice(url.indexOf('#launch=') + 8);
  const host = `127.0.0.1:${port}`;
  const mark = { 'X-Quillmar-Bridge': '1' };
  const session = await fetch(`${origin}/__bridge/session`, { method: 'POST', headers: { ...mark, Origin: origin }, body: token });
  assert.equal(session.status, 200);
  const cookie = session.headers.get('set-cookie').split(';')[0];

  const cases = [
    ['another web page', `Origin: http://attacker.example\r\nCookie: ${cookie}`, '/__bridge/invoke/get_launch_args'],
    ['another web page, origin null', `Origin: null`, '/__bridge/session'],
    ['no session', `Origin: ${origin}`, '/__bridge/invoke/get_launch_args'],
    ['no session, a service', `Origin: ${origin}`, '/__bridge/service/open_url'],
    ['a foreign host', `Host: attacker.example:${port}\r\nCookie: ${cookie}`, '/__bridge/invoke/get_launch_args'],
  ];
  for (const [what, headers, path] of cases) {
    for (const chunked of [false, true]) {
      const length = chunked ? 'Transfer-Encoding: chunked' : 'Content-Length: 68719476736';
      const hostLine = headers.startsWith('Host:') ? '' : `Host: ${host}\r\n`;
      const head = `POST ${path} HTTP/1.1\r\n${hostLine}${headers}\r\nX-Quillmar-Bridge: 1\r\n${length}\r\nContent-Type: application/json\r\n\r\n`;
      assert.match(await answerBeforeBody(port, head, chunked), /^HTTP\/1\.1 403 /, `${what}${chunked ? ', chunked' : ''}`);
    }
  }
  // The program is still there for its page.
  const res = await fetch(`${origin}/__bridge/invoke/get_launch_args`, {
    method: 'POST',
    headers: { ...mark, Origin: origin, Cookie: cookie, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(res.status, 200);
  assert.equal(app.exitCode, null);

  await foreignPage(origin, cookie);
  console.log('app server strangers: ok');
} finally {
  await browser?.close();
  foreign?.close();
  if (app.exitCode === null) app.kill();
  rmSync(home, { recursive: true, force: true });
}

// The foreign page's attempts, each a request to a bridge route of the app
// server; every answer must be 403 (or no answer at all).
async function foreignPage(origin, cookie) {
  const { chromium } = createRequire(join(resolve(process.env.QZ_UI_DIR), 'package.json'))('playwright-core');
  const secret = join(home, 'secret.js');
  writeFileSync(secret, 'window.leaked?.();\n');
  const file = (n) => `${origin}/__bridge/file?path=${encodeURIComponent(secret)}&n=${n}`;
  const attempts = [
    `<script src="${file(1)}"></script>`,
    `<img src="${file(2)}">`,
    `<script>
      fetch(${JSON.stringify(file(3))}, { mode: 'no-cors', credentials: 'include' }).catch(() => {});
      fetch(${JSON.stringify(file(4))}, { credentials: 'include', headers: { 'X-Quillmar-Bridge': '1' } }).catch(() => {});
      fetch('${origin}/__bridge/events?n=5', { mode: 'no-cors', credentials: 'include' }).catch(() => {});
      new EventSource('${origin}/__bridge/events?n=6', { withCredentials: true });
      fetch('${origin}/__bridge/invoke/get_launch_args?n=7', {
        method: 'POST', mode: 'no-cors', credentials: 'include', body: '{}',
      }).catch(() => {});
    </script>`,
  ];
  foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><html><body>${attempts.join('\n')}</body></html>`);
  });
  await new Promise((ok) => foreign.listen(0, '127.0.0.1', ok));
  const foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const context = await browser.newContext();
  const [name, value] = [cookie.slice(0, cookie.indexOf('=')), cookie.slice(cookie.indexOf('=') + 1)];
  await context.addCookies([{ name, value, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
  const page = await context.newPage();
  // The request of each attempt and how it ended: a status, or failed.
  const settled = new Map();
  const attempt = (url) => new URL(url).searchParams.get('n');
  const bridge = (url) => url.startsWith(`${origin}/__bridge/`);
  page.on('response', (r) => bridge(r.url()) && r.request().method() !== 'OPTIONS' && settled.set(attempt(r.url()), r.status()));
  page.on('requestfailed', (r) => bridge(r.url()) && !settled.has(attempt(r.url())) && settled.set(attempt(r.url()), 'failed'));
  let leaked = false;
  await page.exposeFunction('leaked', () => (leaked = true));
  await page.goto(`${foreignOrigin}/`);
  for (let i = 0; i < 600 && settled.size < 7; i++) await new Promise((wake) => setTimeout(wake, 100));
  for (const n of ['1', '2', '3', '4', '5', '6', '7']) {
    assert.ok(settled.has(n), `attempt ${n} never settled: ${JSON.stringify([...settled])}`);
    const how = settled.get(n);
    assert.ok(how === 403 || how === 'failed', `attempt ${n} was answered ${how}`);
  }
  assert.equal(leaked, false);
}
