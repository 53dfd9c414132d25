import { describe, expect, test } from 'vitest';
import {
  BridgeError,
  appPort,
  createTransport,
  devserverPort,
  isCancelled,
  webkitPort,
  type BridgeEvent,
  type Deliver,
  type Message,
  type ShellEnv,
  type ShellPort,
} from './bridge';
import type { Progress } from './progress';

interface Request {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
}

/** A browser as the ports see it: every request recorded and answered by `answers`. */
function browser(hash: string, answers: (r: Request) => Response | Promise<Response> = () => Response.json({ ok: null })) {
  const requests: Request[] = [];
  const posted: unknown[] = [];
  const stored = new Map<string, string>();
  const seen = { address: null as string | null, exposed: null as Deliver | null, streams: [] as [string, (d: string) => void][] };
  const env: ShellEnv = {
    fetch: async (input, init) => {
      const r: Request = {
        url: String(input),
        method: init?.method ?? 'GET',
        headers: { ...(init?.headers as Record<string, string> | undefined) },
        body: typeof init?.body === 'string' ? init.body : null,
      };
      requests.push(r);
      return answers(r);
    },
    location: { hash, pathname: '/', search: '' },
    replaceAddress: (url) => void (seen.address = url),
    storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    webkit: {
      postMessage: async (m) => {
        posted.push(m);
        return { ok: 'from the window' };
      },
    },
    openEventSource: (url, onData) => void seen.streams.push([url, onData]),
    exposeEvents: (deliver) => void (seen.exposed = deliver),
    // The app server's event stream is not opened again within a test.
    wait: () => new Promise(() => {}),
  };
  return { env, requests, posted, stored, seen };
}

const settled = () => new Promise((ok) => setTimeout(ok, 0));
const send: Message = { kind: 'invoke', name: 'dicom_send', args: { request: { files: ['/a b'] } }, job: 'media-1' };
const cancel: Message = { kind: 'service', name: 'cancel_job', args: { job: 'media-1' } };

describe("each shell's post", () => {
  test('the window posts the message itself to its script message handler and takes the reply', async () => {
    const b = browser('');
    const t = createTransport(webkitPort, b.env);
    expect(await t.call(send)).toBe('from the window');
    expect(await t.call(cancel)).toBe('from the window');
    expect(b.posted).toEqual([send, cancel]);
    expect(b.requests).toEqual([]);
  });

  test('the development server: the token of the address in a header, the job in another; kept for a reload', async () => {
    const b = browser('#token=s3cr%2Bt');
    const t = createTransport(devserverPort, b.env);
    await t.call(send);
    await t.call(cancel);
    expect(b.requests).toEqual([
      {
        url: '/__bridge/invoke/dicom_send',
        method: 'POST',
        headers: { 'X-Bridge-Token': 's3cr+t', 'X-Bridge-Job': 'media-1', 'Content-Type': 'application/json' },
        body: JSON.stringify(send.args),
      },
      {
        url: '/__bridge/service/cancel_job',
        method: 'POST',
        headers: { 'X-Bridge-Token': 's3cr+t', 'Content-Type': 'application/json' },
        body: '{"job":"media-1"}',
      },
    ]);
    expect(b.seen.streams.map(([url]) => url)).toEqual(['/__bridge/events?token=s3cr%2Bt']);
    // A reload has no token in its address: the tab's storage still has it.
    const reload = browser('');
    reload.stored.set('qz-bridge-token', 's3cr+t');
    await createTransport(devserverPort, reload.env).call(cancel);
    expect(reload.requests[0].headers['X-Bridge-Token']).toBe('s3cr+t');
  });

  test('the app server: the launch token traded once and taken out of the address; then only the bridge header', async () => {
    const b = browser('#launch=abc123');
    const t = createTransport(appPort, b.env);
    await t.call(send);
    expect(b.seen.address).toBe('/');
    const calls = b.requests.filter((r) => r.url !== '/__bridge/events');
    expect(calls).toEqual([
      { url: '/__bridge/session', method: 'POST', headers: { 'X-Quillmar-Bridge': '1', 'Content-Type': 'text/plain' }, body: 'abc123' },
      {
        url: '/__bridge/invoke/dicom_send',
        method: 'POST',
        headers: { 'X-Quillmar-Bridge': '1', 'X-Bridge-Job': 'media-1', 'Content-Type': 'application/json' },
        body: JSON.stringify(send.args),
      },
    ]);
    // No secret goes anywhere but the one exchange.
    expect(JSON.stringify(calls.slice(1))).not.toContain('abc123');
  });

  test('the app server: a spent launch token fails every call with "forbidden" and nothing else is asked', async () => {
    const b = browser('#launch=spent', (r) =>
      r.url === '/__bridge/session' ? Response.json({ err: 'forbidden' }, { status: 403 }) : Response.json({ ok: 1 }),
    );
    const t = createTransport(appPort, b.env);
    const failed = await t.call(send).catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(BridgeError);
    expect(`${failed}`).toBe('forbidden');
    await expect(t.readFile('/x')).rejects.toThrow('forbidden');
    expect(b.requests.map((r) => r.url)).toEqual(['/__bridge/session']);
  });

  test.each<[string, typeof webkitPort, string, string, Record<string, string>]>([
    ['the window', webkitPort, '', 'app://localhost/__file?path=%2Fm%C3%A4%2Fa%26b', {}],
    ['the development server', devserverPort, '#token=t', '/__bridge/file?path=%2Fm%C3%A4%2Fa%26b', { 'X-Bridge-Token': 't' }],
    ['the app server', appPort, '', '/__bridge/file?path=%2Fm%C3%A4%2Fa%26b', { 'X-Quillmar-Bridge': '1' }],
  ])('%s reads a whole file', async (_shell, port, hash, url, headers) => {
    const b = browser(hash, (r) =>
      r.url.includes('file') ? (r.url.endsWith('gone') ? new Response('Datei fehlt', { status: 404 }) : new Response(new Uint8Array([0, 1, 250]))) : Response.json({}),
    );
    const t = createTransport(port, b.env);
    expect([...new Uint8Array(await t.readFile('/mä/a&b'))]).toEqual([0, 1, 250]);
    expect(b.requests.find((r) => r.url.includes('file'))).toEqual({ url, method: 'GET', headers, body: null });
    await expect(t.readFile('gone')).rejects.toThrow('Datei fehlt');
  });
});

describe('the envelope', () => {
  test.each<[string, unknown, unknown, string | null]>([
    ['a value', { ok: { sent: 1 } }, { sent: 1 }, null],
    ['null', { ok: null }, null, null],
    ['a failure', { err: 'Verbindung abgelehnt' }, 'Verbindung abgelehnt', null],
    ['a cancelled command', { err: 'Download abgebrochen', code: 'cancelled' }, 'Download abgebrochen', 'cancelled'],
    ['a code the page does not know', { err: 'x', code: 'later' }, 'x', null],
    ['no envelope at all', { result: 1 }, 'malformed answer', null],
  ])('%s', async (_name, reply, outcome, code) => {
    const b = browser('');
    b.env.webkit = { postMessage: async () => reply };
    const t = createTransport(webkitPort, b.env);
    const got = await t.call(send).then(
      (v) => ({ v }),
      (e: unknown) => ({ e }),
    );
    if ('v' in got) {
      expect(code).toBeNull();
      expect(got.v).toEqual(outcome);
      return;
    }
    expect(got.e).toBeInstanceOf(BridgeError);
    const e = got.e as BridgeError;
    // The text stays the page's words; the code stands beside it.
    expect([e.message, `${e}`, e.code, isCancelled(e)]).toEqual([outcome, outcome, code, code === 'cancelled']);
  });

  test('a failure of the way itself is a failure of the call', async () => {
    const b = browser('#token=t', () => Promise.reject(new TypeError('Failed to fetch')));
    await expect(createTransport(devserverPort, b.env).call(send)).rejects.toThrow('Failed to fetch');
  });
});

describe('pushed events', () => {
  const progress = (job: string, done: number): BridgeEvent => ({
    kind: 'progress',
    job,
    command: 'dicom_send',
    progress: { stage: 'send', done, total: 3, file: '/x', bytes: 0 },
  });

  test('a progress event reaches the listener of its own job only; other kinds reach every listener', () => {
    const b = browser('');
    const t = createTransport(webkitPort, b.env);
    const heard: [string, Progress | string][] = [];
    const stopA = t.onProgress('a', (p) => heard.push(['a', p]));
    t.onProgress('b', (p) => heard.push(['b', p]));
    t.onEvent((e) => e.kind === 'close_requested' && heard.push(['all', e.kind]));
    const push = b.seen.exposed!;
    push(progress('a', 1));
    push(progress('b', 1));
    push(progress('c', 1));
    push({ kind: 'close_requested' });
    // What the page does not know is dropped.
    push({ kind: 'progress', job: 'a' });
    push({ kind: 'something new' });
    push(null);
    stopA();
    push(progress('a', 2));
    const report = (done: number): Progress => ({ stage: 'send', done, total: 3, file: '/x', bytes: 0 });
    expect(heard).toEqual([
      ['a', report(1)],
      ['b', report(1)],
      ['all', 'close_requested'],
    ]);
  });

  test("the development server's stream and the app server's are read as events", async () => {
    const dev = browser('#token=t');
    const t = createTransport(devserverPort, dev.env);
    const heard: BridgeEvent[] = [];
    t.onEvent((e) => heard.push(e));
    dev.seen.streams[0][1](JSON.stringify(progress('a', 1)));

    // Server-sent events as they come over the wire: cut anywhere, CRLF, comments.
    const wire = [': keep\r\n\r\ndata: ', JSON.stringify(progress('a', 2)).slice(0, 9), JSON.stringify(progress('a', 2)).slice(9) + '\r\n\r\n', 'data: {"kind":"close_requested"}\n\n'];
    const app = browser('', (r) =>
      r.url === '/__bridge/events'
        ? new Response(new ReadableStream({ start: (c) => (wire.forEach((w) => c.enqueue(new TextEncoder().encode(w))), c.close()) }))
        : Response.json({ ok: null }),
    );
    createTransport(appPort, app.env).onEvent((e) => heard.push(e));
    for (let i = 0; i < 20 && heard.length < 3; i++) await settled();
    expect(app.requests[0].headers).toEqual({ 'X-Quillmar-Bridge': '1' });
    expect(heard).toEqual([progress('a', 1), progress('a', 2), { kind: 'close_requested' }]);
  });
});

describe('a reply counts only for its own message', () => {
  // A port that keeps what it was sent, so that the test answers.
  function held() {
    const sent: [number, Message][] = [];
    let answer!: (id: number, reply: unknown) => void;
    const port = (_env: ShellEnv, a: typeof answer): ShellPort => {
      answer = a;
      return { post: (id, m) => void sent.push([id, m]), readFile: async () => new ArrayBuffer(0), closesWithBrowser: false };
    };
    return { port, sent, answer: (id: number, reply: unknown) => answer(id, reply) };
  }

  test('a reply for a number not awaited is dropped; a second reply for a settled call too', async () => {
    const h = held();
    const t = createTransport(h.port, browser('').env);
    const outcomes: unknown[] = [];
    void t.call(send).then((v) => outcomes.push(['first', v]));
    void t.call(cancel).then((v) => outcomes.push(['second', v]));
    const [[first], [second]] = h.sent;
    expect(first).not.toBe(second);
    h.answer(Math.max(first, second) + 1, { ok: 'stray' });
    h.answer(-1, { err: 'stray' });
    await settled();
    expect(outcomes).toEqual([]);
    h.answer(second, { ok: 2 });
    h.answer(second, { ok: 'again' });
    h.answer(first, { ok: 1 });
    h.answer(first, { err: 'again' });
    await settled();
    expect(outcomes).toEqual([
      ['second', 2],
      ['first', 1],
    ]);
  });
});

describe('hostile replies and events', () => {
  test('an envelope holding both a value and a failure is no success', async () => {
    const b = browser('');
    b.env.webkit = { postMessage: async () => ({ ok: { sent: 3 }, err: 'Verbindung abgelehnt' }) };
    await expect(createTransport(webkitPort, b.env).call(send)).rejects.toBeInstanceOf(BridgeError);
  });

  test("a malformed event on the app server's stream costs that event alone, not the ones after it", async () => {
    const wire = ['data: {not json\n\n', 'data: {"kind":"close_requested"}\n\n'];
    const app = browser('', (r) =>
      r.url === '/__bridge/events'
        ? new Response(new ReadableStream({ start: (c) => (c.enqueue(new TextEncoder().encode(wire.join(''))), c.close()) }))
        : Response.json({ ok: null }),
    );
    const heard: BridgeEvent[] = [];
    createTransport(appPort, app.env).onEvent((e) => heard.push(e));
    for (let i = 0; i < 20 && heard.length < 1; i++) await settled();
    expect(heard).toEqual([{ kind: 'close_requested' }]);
  });

  test('a progress event of another job, or one without a report, reaches no listener of this job', () => {
    const b = browser('');
    const t = createTransport(webkitPort, b.env);
    const heard: Progress[] = [];
    t.onProgress('media-1', (p) => heard.push(p));
    const push = b.seen.exposed!;
    push({ kind: 'progress', job: 'media-10', command: 'dicom_send', progress: { stage: 'send', done: 1, total: 2, file: '/x', bytes: 0 } });
    push({ kind: 'progress', job: 'media-1 ', command: 'dicom_send', progress: { stage: 'send', done: 1, total: 2, file: '/x', bytes: 0 } });
    push({ kind: 'progress', job: 'media-1', command: 'dicom_send', progress: null });
    expect(heard).toEqual([]);
  });

  test('a reply after the cancel settles the call by what it says, once', async () => {
    const sent: number[] = [];
    let answer!: (id: number, reply: unknown) => void;
    const port = (_env: ShellEnv, a: typeof answer): ShellPort => {
      answer = a;
      return { post: (id) => void sent.push(id), readFile: async () => new ArrayBuffer(0), closesWithBrowser: false };
    };
    const t = createTransport(port, browser('').env);
    const running = t.call(send);
    const stop = t.call(cancel);
    answer(sent[1], { ok: null });
    await stop;
    answer(sent[0], { err: 'Nicht gesendet: abgebrochen', code: 'cancelled' });
    answer(sent[0], { ok: { sent: 1 } });
    const e = await running.catch((x: unknown) => x);
    expect(isCancelled(e)).toBe(true);
  });
});
