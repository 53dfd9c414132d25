// The page's way to the native side: `invoke` (the typed commands are in
// commands.ts), and the shell services (folder dialog, whole-file read,
// opening links).
//
// The host page provides `window.__QZ_BRIDGE__` (the window shell through its
// web view, the development server over HTTP); page code never sees which.

export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  service(name: string, args: Record<string, unknown>): Promise<unknown>;
  readFile(path: string): Promise<ArrayBuffer>;
}

declare global {
  interface Window {
    __QZ_BRIDGE__?: Transport;
  }
}

function transport(): Transport {
  const t = window.__QZ_BRIDGE__;
  if (!t) throw new Error('Die Verbindung zur Anwendung fehlt.');
  return t;
}

/** Invokes a native command; rejects with the command's error string. */
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return transport().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(String(e));
  }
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
