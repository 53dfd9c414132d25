// The settings form: text values in, the 13-key settings record out.
import type { DesktopConfig, DicomEchoRequest } from '../../lib/commands';
import { effectiveMode } from '../../lib/importModes';

export interface SettingsForm {
  downloadDir: string;
  tmpDir: string;
  historyDir: string;
  historyDays: string;
  errorDir: string;
  errorDays: string;
  importMode: string;
  backendUrl: string;
  backendToken: string;
  localAet: string;
  dicomAet: string;
  dicomHost: string;
  dicomPort: string;
}

export const DEFAULT_HISTORY_DAYS = 30;
export const DEFAULT_ERROR_DAYS = 90;
export const DEFAULT_DICOM_PORT = 104;

const text = (v: string | null | undefined) => v ?? '';

export function formFromConfig(c: DesktopConfig): SettingsForm {
  return {
    downloadDir: text(c.downloadDir),
    tmpDir: text(c.tmpDir),
    historyDir: text(c.historyDir),
    historyDays: String(c.historyDays ?? DEFAULT_HISTORY_DAYS),
    errorDir: text(c.errorDir),
    errorDays: String(c.errorDays ?? DEFAULT_ERROR_DAYS),
    importMode: effectiveMode(c.importMode),
    backendUrl: text(c.backendUrl),
    backendToken: text(c.backendToken),
    localAet: text(c.localAet),
    dicomAet: text(c.dicomAet),
    dicomHost: text(c.dicomHost),
    dicomPort: String(c.dicomPort || DEFAULT_DICOM_PORT),
  };
}

/** Trimmed; an empty text is null. */
export function textOrNull(value: string): string | null {
  const t = value.trim();
  return t === '' ? null : t;
}

/** Trimmed, one trailing "/" removed. */
export function normalizeUrl(value: string): string {
  const t = value.trim();
  return t.endsWith('/') ? t.slice(0, -1) : t;
}

/** The leading base-10 integer of the text, or null when it starts with none. */
export function parseBase10(value: string): number | null {
  const n = Number.parseInt(value, 10);
  return Number.isNaN(n) ? null : n;
}

/** The record a save sends: all 13 keys. */
export function configFromForm(f: SettingsForm): Required<DesktopConfig> {
  return {
    backendUrl: textOrNull(normalizeUrl(f.backendUrl)),
    backendToken: textOrNull(f.backendToken),
    downloadDir: textOrNull(f.downloadDir),
    tmpDir: textOrNull(f.tmpDir),
    historyDir: textOrNull(f.historyDir),
    historyDays: parseBase10(f.historyDays),
    errorDir: textOrNull(f.errorDir),
    errorDays: parseBase10(f.errorDays),
    importMode: f.importMode,
    localAet: textOrNull(f.localAet),
    dicomAet: textOrNull(f.dicomAet),
    dicomHost: textOrNull(f.dicomHost),
    dicomPort: parseBase10(f.dicomPort),
  };
}

/** The echo test's request from the form's current values. */
export function echoRequestFromForm(f: SettingsForm): DicomEchoRequest {
  return {
    aet: f.dicomAet.trim(),
    host: f.dicomHost.trim(),
    port: parseBase10(f.dicomPort) || DEFAULT_DICOM_PORT,
    localAet: textOrNull(f.localAet),
  };
}

/** The address the connection test asks. */
export function legalUrl(backendUrl: string): string {
  return `${normalizeUrl(backendUrl)}/api/settings/public/legal`;
}
