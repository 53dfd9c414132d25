// Requests that must not cost the app server anything: from another web
// page (a foreign Origin) or without the session cookie, announcing or
// streaming a body far larger than memory. Each is answered 403 on its head
// alone, its body unread, and the page's own calls go on working.
//   node app_server_strangers.mjs PROGRAM [WRAPPER_ARGS…]
// PROGRAM with its leading arguments starts the program: the Linux build of
// the shell, or the Windows program through scripts/wine-run.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const command = process.argv.slice(2);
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
  const session = await fetch(`${origin}/__bridge/session`, { method: 'POST', headers: { Origin: origin }, body: token });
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
      const head = `POST ${path} HTTP/1.1\r\n${hostLine}${headers}\r\n${length}\r\nContent-Type: application/json\r\n\r\n`;
      assert.match(await answerBeforeBody(port, head, chunked), /^HTTP\/1\.1 403 /, `${what}${chunked ? ', chunked' : ''}`);
    }
  }
  // The program is still there for its page.
  const res = await fetch(`${origin}/__bridge/invoke/get_launch_args`, {
    method: 'POST',
    headers: { Origin: origin, Cookie: cookie, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(res.status, 200);
  assert.equal(app.exitCode, null);
  console.log('app server strangers: ok');
} finally {
  if (app.exitCode === null) app.kill();
  rmSync(home, { recursive: true, force: true });
}
