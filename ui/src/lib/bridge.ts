// The page's way to the native side: `invoke` (the typed commands are in
// commands.ts), the shell services (folder dialog, whole-file read, opening
// links, cancelling a job, confirming the close) and the events the native
// side pushes (progress of a job, the user closing the window while work runs).
//
// One transport serves every shell. What differs between them is a small
// port (`ShellPort`): how a message goes out and its reply comes back, how a
// whole file is read and how pushed events arrive. The native side tells
// which shell the page lives in by a script (`/__bridge.js`) that sets only
// `window.__QZ_SHELL__` to the shell's name; it carries no secret:
//   "webkit"     the window on Linux: WebKit's script message handler "qz"
//                (with reply), files from app://localhost/__file, events by
//                the shell calling `window.__QZ_EVENT__`;
//   "app"        the program's app server in a browser's app window: HTTP
//                with the session cookie, traded once for the launch token
//                of the address's "#launch=…", and the header
//                X-Quillmar-Bridge on every request; events as server-sent
//                events read through fetch, so that they carry the header;
//   "devserver"  the development server: HTTP with the token of the
//                address's "#token=…" in X-Bridge-Token; events from an
//                EventSource.
//
// Every reply is {"ok": value} or {"err": text}, the latter with
// "code": "cancelled" when the command ended because its job was stopped;
// a failed call rejects with a `BridgeError` carrying both.

import type { Progress } from './progress';

/** What the page sends: a command (of a job, or of none) or a shell service. */
export type Message =
  | { kind: 'invoke'; name: string; args: Record<string, unknown>; job?: string }
  | { kind: 'service'; name: string; args: Record<string, unknown> };

/** Why a failed call failed, beside its text: the command ended because its job was stopped. */
export type ErrorCode = 'cancelled';

/** What the native side pushes to the page. */
export type BridgeEvent =
  | { kind: 'progress'; job: string; command: string; progress: Progress }
  | { kind: 'close_requested' };

/** The rejection of a failed call: the native side's text, and its code when it has one. */
export class BridgeError extends Error {
  readonly code: ErrorCode | null;
  constructor(text: string, code: ErrorCode | null = null) {
    super(text);
    this.name = 'BridgeError';
    this.code = code;
  }
  /** The text alone, as the page shows it. */
  override toString(): string {
    return this.message;
  }
}

/** Whether a call ended because its job was stopped (the native side's `cancelled` code). */
export function isCancelled(e: unknown): boolean {
  return e instanceof BridgeError && e.code === 'cancelled';
}

/** Hands the reply of the message numbered `id` to the transport. */
export type Answer = (id: number, reply: unknown) => void;
/** Hands one pushed event to the transport. */
export type Deliver = (event: unknown) => void;

/** What differs between the shells. */
export interface ShellPort {
  /** Sends one message; its reply goes to the transport's `answer` under the same id, whenever it comes. */
  post(id: number, message: Message): void;
  /** The bytes of a whole file; rejects with the native side's text. */
  readFile(path: string): Promise<ArrayBuffer>;
  /**
   * Set when the page lives in a browser's app window: closing that window
   * never reaches the host, so the page itself asks before it is unloaded.
   */
  closesWithBrowser: boolean;
}

/** The parts of the browser a port uses; the tests hand in their own. */
export interface ShellEnv {
  fetch: typeof fetch;
  location: { hash: string; pathname: string; search: string };
  /** Replaces the page's address without loading it (history.replaceState). */
  replaceAddress(url: string): void;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  /** WebKit's script message handler "qz" (the window on Linux only). */
  webkit?: { postMessage(message: unknown): Promise<unknown> };
  /** Opens a server-sent event stream and hands the data of each event to `onData` (the development server only). */
  openEventSource?(url: string, onData: (data: string) => void): void;
  /** Lets the native side call `deliver` by name (`window.__QZ_EVENT__`). */
  exposeEvents(deliver: Deliver): void;
  wait(ms: number): Promise<void>;
}

export type ShellName = 'webkit' | 'app' | 'devserver';
type PortFactory = (env: ShellEnv, answer: Answer, deliver: Deliver) => ShellPort;

const text = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** A whole-file read over HTTP or app://: the bytes, or a rejection with the answer's text. */
async function fileOf(res: Response): Promise<ArrayBuffer> {
  if (!res.ok) throw await res.text();
  return res.arrayBuffer();
}

/** The window on Linux: the script message handler answers each message itself. */
export const webkitPort: PortFactory = (env, answer, deliver) => {
  env.exposeEvents(deliver);
  return {
    post(id, message) {
      const handler = env.webkit;
      if (!handler) return answer(id, { err: 'Die Verbindung zur Anwendung fehlt.' });
      handler.postMessage(message).then(
        (reply) => answer(id, reply),
        (e) => answer(id, { err: text(e) }),
      );
    },
    readFile: async (path) => fileOf(await env.fetch('app://localhost/__file?path=' + encodeURIComponent(path))),
    closesWithBrowser: false,
  };
};

/** The route of a message on the HTTP bridge. */
function route(message: Message): string {
  return `/__bridge/${message.kind}/${encodeURIComponent(message.name)}`;
}

/** Posts a message over HTTP with `headers`; the answer's JSON is the reply, whatever its status. */
function postOverHttp(env: ShellEnv, answer: Answer, id: number, message: Message, headers: Record<string, string>) {
  const all: Record<string, string> = { ...headers, 'Content-Type': 'application/json' };
  if (message.kind === 'invoke' && message.job) all['X-Bridge-Job'] = message.job;
  env
    .fetch(route(message), { method: 'POST', headers: all, body: JSON.stringify(message.args) })
    .then((res) => res.json())
    .then(
      (reply) => answer(id, reply),
      (e) => answer(id, { err: text(e) }),
    );
}

/** The value of `key` in the address's fragment ("#a=1&b=2"), or null. */
function fragmentValue(hash: string, key: string): string | null {
  const m = new RegExp(`(?:^#|&)${key}=([^&]*)`).exec(hash);
  return m ? decodeURIComponent(m[1]) : null;
}

/** The development server: its token from the address, kept for reloads in the tab's own storage. */
export const devserverPort: PortFactory = (env, answer, deliver) => {
  const key = 'qz-bridge-token';
  const given = fragmentValue(env.location.hash, 'token');
  if (given !== null) env.storage.setItem(key, given);
  const token = () => env.storage.getItem(key) ?? '';
  env.openEventSource?.('/__bridge/events?token=' + encodeURIComponent(token()), deliverText(deliver));
  return {
    post: (id, message) => postOverHttp(env, answer, id, message, { 'X-Bridge-Token': token() }),
    readFile: async (path) =>
      fileOf(await env.fetch('/__bridge/file?path=' + encodeURIComponent(path), { headers: { 'X-Bridge-Token': token() } })),
    closesWithBrowser: false,
  };
};

/**
 * Every request of the app server's bridge names itself with this header: a
 * page of another origin cannot send it without a preflight, which the
 * server refuses.
 */
const APP_MARK = { 'X-Quillmar-Bridge': '1' };

/** Delivers an event sent as JSON text; a damaged one costs itself alone, not the stream it came in. */
const deliverText =
  (deliver: Deliver) =>
  (data: string): void => {
    let event: unknown;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    deliver(event);
  };

/** Splits a server-sent event stream into the data of its events; returns what is left of an event not yet complete. */
export function eventData(pending: string, each: (data: string) => void): string {
  let rest = pending.replace(/\r\n?/g, '\n');
  let end;
  while ((end = rest.indexOf('\n\n')) >= 0) {
    const data = rest
      .slice(0, end)
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5))
      .join('\n');
    rest = rest.slice(end + 2);
    if (data) each(data);
  }
  return rest;
}

/**
 * The program's app server: trades the launch token of the address for the
 * session cookie (once; a reload goes on with the cookie), takes it out of
 * the address, then calls over HTTP with the bridge header.
 */
export const appPort: PortFactory = (env, answer, deliver) => {
  const launch = fragmentValue(env.location.hash, 'launch');
  const ready = (async () => {
    if (launch === null) return;
    env.replaceAddress(env.location.pathname + env.location.search);
    const res = await env.fetch('/__bridge/session', {
      method: 'POST',
      headers: { ...APP_MARK, 'Content-Type': 'text/plain' },
      body: launch,
    });
    if (!res.ok) throw new Error('forbidden');
  })();
  // The pushed events, read through fetch (an EventSource cannot send the
  // header); a stream that breaks off is opened again, as an EventSource would.
  const listen = async () => {
    for (;;) {
      try {
        const res = await env.fetch('/__bridge/events', { headers: APP_MARK, cache: 'no-store' });
        if (res.ok && res.body) {
          const reader = res.body.getReader();
          const decoder = new TextDecoder();
          let pending = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            pending = eventData(pending + decoder.decode(value, { stream: true }), deliverText(deliver));
          }
        }
      } catch {
        // The stream broke off; it is opened again below.
      }
      await env.wait(1000);
    }
  };
  ready.then(listen, () => {});
  return {
    post(id, message) {
      ready.then(
        () => postOverHttp(env, answer, id, message, APP_MARK),
        (e) => answer(id, { err: text(e) }),
      );
    },
    async readFile(path) {
      await ready;
      return fileOf(await env.fetch('/__bridge/file?path=' + encodeURIComponent(path), { headers: APP_MARK }));
    },
    closesWithBrowser: true,
  };
};

const PORTS: Record<ShellName, PortFactory> = { webkit: webkitPort, app: appPort, devserver: devserverPort };

/** The page's side of the bridge, over one shell's port. */
export interface Transport {
  call(message: Message): Promise<unknown>;
  readFile(path: string): Promise<ArrayBuffer>;
  /** Calls `cb` with every pushed event until the returned function is called. */
  onEvent(cb: (e: BridgeEvent) => void): () => void;
  /** Calls `cb` with each progress report of `job`, and of no other job, until the returned function is called. */
  onProgress(job: string, cb: (p: Progress) => void): () => void;
  closesWithBrowser: boolean;
}

/** Whether `event` has the shape of one the page knows; others are dropped. */
function knownEvent(event: unknown): event is BridgeEvent {
  if (typeof event !== 'object' || event === null) return false;
  const e = event as Record<string, unknown>;
  if (e.kind === 'close_requested') return true;
  return (
    e.kind === 'progress' &&
    typeof e.job === 'string' &&
    typeof e.command === 'string' &&
    typeof e.progress === 'object' &&
    e.progress !== null
  );
}

/** The reply `reply` as the outcome of its call. */
function settle(reply: unknown, resolve: (v: unknown) => void, reject: (e: BridgeError) => void): void {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  // An answer is a value or a failure, never both: one saying both is no success.
  if ('ok' in r && !('err' in r)) return resolve(r.ok);
  if ('ok' in r) return reject(new BridgeError('malformed answer'));
  if (typeof r.err === 'string') return reject(new BridgeError(r.err, r.code === 'cancelled' ? 'cancelled' : null));
  reject(new BridgeError('malformed answer'));
}

/**
 * The transport over the port `make` builds. Each message is numbered; a
 * reply settles only the call of its own number, once, and a reply for a
 * number not awaited is dropped.
 */
export function createTransport(make: PortFactory, env: ShellEnv): Transport {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: BridgeError) => void }>();
  const listeners = new Set<(e: BridgeEvent) => void>();
  let last = 0;
  const answer: Answer = (id, reply) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    settle(reply, call.resolve, call.reject);
  };
  const deliver: Deliver = (event) => {
    if (!knownEvent(event)) return;
    for (const cb of [...listeners]) cb(event);
  };
  const onEvent = (cb: (e: BridgeEvent) => void) => {
    listeners.add(cb);
    return () => void listeners.delete(cb);
  };
  const port = make(env, answer, deliver);
  return {
    call(message) {
      const id = ++last;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        port.post(id, message);
      });
    },
    readFile: (path) => port.readFile(path).catch((e) => Promise.reject(new BridgeError(text(e)))),
    onEvent,
    onProgress(job, cb) {
      return onEvent((e) => {
        if (e.kind === 'progress' && e.job === job) cb(e.progress);
      });
    },
    closesWithBrowser: port.closesWithBrowser,
  };
}

declare global {
  interface Window {
    /** Set by the shell's `/__bridge.js`: which shell the page lives in. */
    __QZ_SHELL__?: string;
    /** Called by the window shell with each pushed event. */
    __QZ_EVENT__?: Deliver;
    /** The page's bridge, for scripts run in the page (the tests). */
    __QZ_BRIDGE__?: {
      invoke(name: string, args?: Record<string, unknown>, job?: string): Promise<unknown>;
      service(name: string, args?: Record<string, unknown>): Promise<unknown>;
      readFile(path: string): Promise<ArrayBuffer>;
      onEvent(cb: (e: BridgeEvent) => void): () => void;
    };
    webkit?: { messageHandlers?: { qz?: { postMessage(message: unknown): Promise<unknown> } } };
  }
}

/** The browser this page runs in, as the ports use it. */
function browserEnv(): ShellEnv {
  return {
    fetch: (input, init) => window.fetch(input, init),
    location: window.location,
    replaceAddress: (url) => history.replaceState(history.state, '', url),
    storage: window.sessionStorage,
    webkit: window.webkit?.messageHandlers?.qz,
    openEventSource: (url, onData) => {
      new EventSource(url).onmessage = (e) => onData(e.data);
    },
    exposeEvents: (deliver) => {
      window.__QZ_EVENT__ = deliver;
    },
    wait: (ms) => new Promise((wake) => setTimeout(wake, ms)),
  };
}

let connected: Transport | null = null;

/** The transport of the shell the page lives in, made at the first call. */
function transport(): Transport {
  if (connected) return connected;
  const shell = window.__QZ_SHELL__;
  const make = shell && Object.hasOwn(PORTS, shell) ? PORTS[shell as ShellName] : null;
  if (!make) throw new BridgeError('Die Verbindung zur Anwendung fehlt.');
  const t = createTransport(make, browserEnv());
  connected = t;
  window.__QZ_BRIDGE__ = {
    invoke: (name, args = {}, job) => t.call(job ? { kind: 'invoke', name, args, job } : { kind: 'invoke', name, args }),
    service: (name, args = {}) => t.call({ kind: 'service', name, args }),
    readFile: (path) => t.readFile(path),
    onEvent: (cb) => t.onEvent(cb),
  };
  return t;
}

/** Connects to the shell at the page's start, so that its events are heard from then on. */
export function connectBridge(): { closesWithBrowser: boolean } {
  return transport();
}

function call(message: Message): Promise<unknown> {
  try {
    return transport().call(message);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Invokes a native command; rejects with a `BridgeError` (the command's
 * text, and `cancelled` when its job was stopped). A call with `opts.job`
 * belongs to that job: its progress comes as events naming the job, and
 * `cancelJob` stops it.
 */
export function invoke<T>(command: string, args: Record<string, unknown> = {}, opts?: { job?: string }): Promise<T> {
  const message: Message = opts?.job ? { kind: 'invoke', name: command, args, job: opts.job } : { kind: 'invoke', name: command, args };
  return call(message) as Promise<T>;
}

function service(name: string, args: Record<string, unknown>): Promise<unknown> {
  return call({ kind: 'service', name, args });
}

/** Calls `cb` with every pushed event until the returned function is called. */
export function onBridgeEvent(cb: (e: BridgeEvent) => void): () => void {
  return transport().onEvent(cb);
}

/** Calls `cb` with each progress report of `job` (and of no other job) until the returned function is called. */
export function onJobProgress(job: string, cb: (p: Progress) => void): () => void {
  return transport().onProgress(job, cb);
}

/**
 * Stops the running command of `job` and fails every later command of it at
 * once, each with the `cancelled` code.
 */
export async function cancelJob(job: string): Promise<void> {
  await service('cancel_job', { job });
}

/** The answer to a close request: cancels every job and closes the window once the work has ended. */
export async function confirmClose(): Promise<void> {
  await service('confirm_close', {});
}

/**
 * Tells the native side whether the page's own work runs (its requests to the
 * portal, the steps between commands): while it does, closing the window
 * asks first, as it does while a command runs.
 */
export async function pageBusy(busy: boolean): Promise<void> {
  await service('page_busy', { busy });
}

/** The native folder dialog; null when the user cancels. */
export async function chooseFolder(title?: string): Promise<string | null> {
  const args: Record<string, unknown> = { directory: true };
  if (title !== undefined) args.title = title;
  const chosen = await service('dialog.open', args);
  return typeof chosen === 'string' ? chosen : null;
}

/** Opens a mailto:, tel:, http: or https: link with the system's handler. */
export function openLink(url: string): Promise<unknown> {
  return service('shell.open', { url });
}

/** The whole-file read, raw; the file-access module wraps it. */
export function readFileRaw(path: string): Promise<ArrayBuffer> {
  try {
    return transport().readFile(path);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * What the window shell has to say about itself, in German, for the settings
 * screen (the app window: a port file that held no port). None where the
 * shell has nothing to say or offers no such service.
 */
export async function shellNotices(): Promise<string[]> {
  try {
    const notices = await service('window.notices', {});
    return Array.isArray(notices) ? notices.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}
