import type { OnSendEntry } from '../../app/App';
import type { DesktopConfig } from '../../lib/bridge';

// The media import comes here.
export function MediaTab(_props: { settings: DesktopConfig; onSendEntry: OnSendEntry }) {
  return null;
}
