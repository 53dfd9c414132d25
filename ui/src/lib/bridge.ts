// The page's way to the native side: one typed wrapper per command, and the
// shell services (folder dialog, whole-file read, opening links).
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

export type ImportMode = 'portal' | 'local' | 'portal_local' | 'portal_dicom' | 'dicom';

/** The settings record; every field may be null or missing. */
export interface DesktopConfig {
  backendUrl?: string | null;
  backendToken?: string | null;
  downloadDir?: string | null;
  importMode?: string | null;
  localAet?: string | null;
  dicomAet?: string | null;
  dicomHost?: string | null;
  dicomPort?: number | null;
  tmpDir?: string | null;
  historyDir?: string | null;
  historyDays?: number | null;
  errorDir?: string | null;
  errorDays?: number | null;
}

export interface DicomEchoRequest {
  aet: string;
  host: string;
  port: number;
  localAet: string | null;
}

export interface DicomEchoResult {
  success: boolean;
  message: string;
}

export interface DicomSendResult {
  sent: number;
  failed: number;
  errors: string[];
}

export const getConfig = () => invoke<DesktopConfig | null>('get_config');
export const saveConfig = (config: DesktopConfig) => invoke<null>('save_config', { config });
export const cleanupOldFiles = (dir: string, days: number) =>
  invoke<number>('cleanup_old_files', { dir, days });
export const dicomEcho = (request: DicomEchoRequest) =>
  invoke<DicomEchoResult>('dicom_echo', { request });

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
