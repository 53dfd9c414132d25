// TEMPORARY: the bridge additions (job ids, pushed events, cancel, close) as
// they will be in bridge.ts, so that this branch builds until they land
// there. Deleted before the branch is handed over; nothing else imports it
// but commands.ts and jobs.ts.
import { invoke as invokeNow } from './bridge';

export type BridgeEvent =
  | { kind: 'progress'; job: string; command: string; progress: Record<string, unknown> }
  | { kind: 'close_requested' };

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}, _opts?: { job?: string }): Promise<T> {
  return invokeNow<T>(cmd, args);
}

export function onBridgeEvent(_cb: (e: BridgeEvent) => void): () => void {
  return () => {};
}

export async function cancelJob(_job: string): Promise<void> {}

export async function confirmClose(): Promise<void> {}
