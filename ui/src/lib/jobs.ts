// Long work the page started: one job id per import, passed with every long
// command of it; the progress the native side pushes for that id; and
// cancelling it, on the native side and in the page.
import { cancelJob, confirmClose, onBridgeEvent, onJobProgress, pageBusy } from './bridge';
import type { Progress } from './progress';

export type { Progress } from './progress';

export interface JobHandle {
  readonly id: string;
  /** Aborted once the job is cancelled: the page starts no new step and ends its own requests. */
  readonly signal: AbortSignal;
  /** Stops the job: its running command and every later one, and the page's own requests. */
  cancel(): void;
  /** The work has ended: no more progress is listened to. */
  finish(): void;
}

const running = new Map<string, JobHandle>();
/** Work the window must not close under: each running job until it finishes, and writes it started. */
const unfinished = new Set<Promise<unknown>>();

/**
 * What the native side was last told about the page's work. The reports go
 * one after the other, each with the state of its moment, so that a late
 * "busy" never overtakes the "idle" after it.
 */
let reported = false;
let reporting: Promise<void> = Promise.resolve();

function reportBusy(): void {
  reporting = reporting.then(async () => {
    const busy = unfinished.size > 0;
    if (busy === reported) return;
    reported = busy;
    await pageBusy(busy).catch(() => {});
  });
}

/** The window closes only after `work` has settled (a send-log entry being stored, say). */
export function keepOpenUntil(work: Promise<unknown>): void {
  const tracked = work.then(
    () => {},
    () => {},
  );
  unfinished.add(tracked);
  reportBusy();
  void tracked.then(() => {
    unfinished.delete(tracked);
    reportBusy();
  });
}

/** Tells the native side the page's state at start: a page loaded anew has no work under way. */
export function reportIdle(): Promise<void> {
  reported = true;
  reportBusy();
  return reporting;
}

/** Whether work runs that the window must not close under without asking. */
export function workRunning(): boolean {
  return unfinished.size > 0;
}

/** A job id: unique among the jobs of this and earlier page starts, and a safe name. */
export function newJobId(prefix = 'job', now = Date.now()): string {
  return `${prefix}-${now.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

/** Registers a job under `id`; `onProgress` hears each progress report of its commands. */
export function startJob(id: string, onProgress: (p: Progress) => void): JobHandle {
  const controller = new AbortController();
  let ended!: () => void;
  keepOpenUntil(new Promise<void>((resolve) => (ended = resolve)));
  const stopListening = onJobProgress(id, onProgress);
  const handle: JobHandle = {
    id,
    signal: controller.signal,
    cancel() {
      if (controller.signal.aborted) return;
      // First the page, so that no new step starts; then the native side.
      controller.abort();
      cancelJob(id).catch(() => {});
    },
    finish() {
      stopListening();
      running.delete(id);
      ended();
    },
  };
  running.set(id, handle);
  return handle;
}

/** Cancels the running job `id`; nothing when it has ended. */
export function cancelRunning(id: string): void {
  running.get(id)?.cancel();
}

/** Calls `cb` when the window is asked to close while native work runs. */
export function onCloseRequested(cb: () => void): () => void {
  return onBridgeEvent((e) => {
    if (e.kind === 'close_requested') cb();
  });
}

/**
 * In a browser's app window the host never hears of a close: while work runs
 * (or what it wrote is still being stored) the page asks the browser to
 * confirm leaving it, with the browser's own question.
 */
export function guardUnload(target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): () => void {
  const onBeforeUnload = (e: BeforeUnloadEvent) => {
    if (unfinished.size === 0) return;
    e.preventDefault();
    // Older engines ask only when a text is set.
    e.returnValue = '';
  };
  target.addEventListener('beforeunload', onBeforeUnload);
  return () => target.removeEventListener('beforeunload', onBeforeUnload);
}

/**
 * Cancels every job of the page, waits until each has ended and what it
 * wrote is stored (the send log of a study cancelled half-way names the
 * files that did go out), then lets the window close.
 */
export async function cancelAllAndClose(): Promise<void> {
  for (const job of [...running.values()]) job.cancel();
  while (unfinished.size > 0) await Promise.all([...unfinished]);
  return confirmClose();
}

const whole = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

/** The line an import card shows for a progress report; null for one it does not know. */
export function progressText(p: Progress | null | undefined): string | null {
  if (!p) return null;
  switch (p.stage) {
    case 'send': {
      const done = count(p.done);
      const total = count(p.total);
      if (done === null || total === null || total === 0) return null;
      // The image in flight is the one after those settled.
      return `Sende Bild ${whole.format(Math.min(done + 1, total))} von ${whole.format(total)}`;
    }
    case 'extract': {
      const entries = count(p.entries);
      const total = count(p.total);
      if (entries === null) return 'Entpacke …';
      return total === null
        ? `Entpacke … (Eintrag ${whole.format(entries)})`
        : `Entpacke … (Eintrag ${whole.format(entries)} von ${whole.format(total)})`;
    }
    case 'scan': {
      const examined = count(p.examined);
      return examined === null ? 'Durchsuche …' : `Durchsuche … (${whole.format(examined)} Dateien)`;
    }
    case 'download': {
      const waiting = count(p.waiting);
      if (waiting !== null) return `Warte auf den Server (${whole.format(Math.ceil(waiting))} s)`;
      const bytes = count(p.bytes) ?? 0;
      return `Lade herunter … (${oneDecimal.format(bytes / 1048576)} MB)`;
    }
    default:
      return null;
  }
}
