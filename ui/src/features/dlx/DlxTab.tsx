import type { OnSendEntry } from '../../app/App';
import type { DesktopConfig } from '../../lib/bridge';

// The DLX import wizard comes here.
export function DlxTab(_props: { settings: DesktopConfig; onSendEntry: OnSendEntry }) {
  return null;
}
