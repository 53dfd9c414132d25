// The page's way to the native side: `invoke` (the typed commands are in
// commands.ts), the shell services (folder dialog, whole-file read, opening
// links, cancelling a job, confirming the close) and the events the native
// side pushes (progress of a job, the user closing the window while work runs).
//
// The host page provides `window.__QZ_BRIDGE__` (the window shell through its
// web view, the development server over HTTP) and turns every pushed event
// into a "qz-bridge-event" on the window; page code never sees which host.

import type { Progress } from './progress';

export interface Transport {
  invoke(command: string, args: Record<string, unknown>, job?: string): Promise<unknown>;
  service(name: string, args: Record<string, unknown>): Promise<unknown>;
  readFile(path: string): Promise<ArrayBuffer>;
  /**
   * Set when the page lives in a browser's app window: closing that window
   * never reaches the host, so the page itself asks before it is unloaded.
   */
  closesWithBrowser?: boolean;
}

/** What the native side pushes to the page. */
export type BridgeEvent =
  | { kind: 'progress'; job: string; command: string; progress: Progress }
  | { kind: 'close_requested' };

const EVENT_NAME = 'qz-bridge-event';

declare global {
  interface Window {
    __QZ_BRIDGE__?: Transport;
    __QZ_EVENT__?: (event: BridgeEvent) => void;
  }
}

function transport(): Transport {
  const t = window.__QZ_BRIDGE__;
  if (!t) throw new Error('Die Verbindung zur Anwendung fehlt.');
  return t;
}

/**
 * Invokes a native command; rejects with the command's error string. A call
 * with `opts.job` belongs to that job: its progress comes as events naming
 * the job, and `cancelJob` stops it.
 */
export function invoke<T>(command: string, args: Record<string, unknown> = {}, opts?: { job?: string }): Promise<T> {
  try {
    const t = transport();
    return (opts?.job ? t.invoke(command, args, opts.job) : t.invoke(command, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(String(e));
  }
}

/** Calls `cb` with every pushed event until the returned function is called. */
export function onBridgeEvent(cb: (e: BridgeEvent) => void): () => void {
  const listener = (e: Event) => cb((e as CustomEvent<BridgeEvent>).detail);
  window.addEventListener(EVENT_NAME, listener);
  return () => window.removeEventListener(EVENT_NAME, listener);
}

/**
 * Stops the running command of `job` and fails every later command of it at
 * once ("abgebrochen").
 */
export async function cancelJob(job: string): Promise<void> {
  await transport().service('cancel_job', { job });
}

/** The answer to a close request: cancels every job and closes the window once the work has ended. */
export async function confirmClose(): Promise<void> {
  await transport().service('confirm_close', {});
}

/**
 * Tells the native side whether the page's own work runs (its requests to the
 * portal, the steps between commands): while it does, closing the window
 * asks first, as it does while a command runs.
 */
export async function pageBusy(busy: boolean): Promise<void> {
  await transport().service('page_busy', { busy });
}

/** The native folder dialog; null when the user cancels. */
export async function chooseFolder(title?: string): Promise<string | null> {
  const args: Record<string, unknown> = { directory: true };
  if (title !== undefined) args.title = title;
  const chosen = await transport().service('dialog.open', args);
  return typeof chosen === 'string' ? chosen : null;
}

/** Opens a mailto:, tel:, http: or https: link with the system's handler. */
export function openLink(url: string): Promise<unknown> {
  return transport().service('shell.open', { url });
}

/** The whole-file read, raw; the file-access module wraps it. */
export function readFileRaw(path: string): Promise<ArrayBuffer> {
  return transport().readFile(path);
}

/**
 * What the window shell has to say about itself, in German, for the settings
 * screen (the app window: a port file that held no port). None where the
 * shell has nothing to say or offers no such service.
 */
export async function shellNotices(): Promise<string[]> {
  try {
    const notices = await transport().service('window.notices', {});
    return Array.isArray(notices) ? notices.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}
