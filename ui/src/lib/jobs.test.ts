import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { BridgeEvent } from './bridge';
import {
  cancelAllAndClose,
  cancelRunning,
  guardUnload,
  keepOpenUntil,
  onCloseRequested,
  progressText,
  startJob,
  type Progress,
  workRunning,
} from './jobs';

// The host as the page sees it: events pushed by the test, and the services recorded.
const host = vi.hoisted(() => ({
  listeners: new Set<(e: unknown) => void>(),
  services: [] as string[],
  // What the page told the host about its own work, in order.
  busy: [] as boolean[],
}));
vi.mock('./bridge', () => ({
  onBridgeEvent: (cb: (e: unknown) => void) => {
    host.listeners.add(cb);
    return () => host.listeners.delete(cb);
  },
  onJobProgress: (job: string, cb: (p: unknown) => void) => {
    const listener = (e: unknown) => {
      const event = e as { kind: string; job?: string; progress?: unknown };
      if (event.kind === 'progress' && event.job === job) cb(event.progress);
    };
    host.listeners.add(listener);
    return () => host.listeners.delete(listener);
  },
  cancelJob: async (job: string) => void host.services.push(`cancel_job ${job}`),
  confirmClose: async () => void host.services.push('confirm_close'),
  pageBusy: async (busy: boolean) => {
    // A slow answer: a later report must still come after it.
    await new Promise((ok) => setTimeout(ok, busy ? 5 : 0));
    host.busy.push(busy);
  },
}));
const push = (e: BridgeEvent) => host.listeners.forEach((l) => l(e));

beforeEach(() => {
  host.services.length = 0;
});

describe('the card text of each progress report', () => {
  test.each<[Progress | null, string | null]>([
    [{ stage: 'send', done: 152, total: 2000, file: '/x/IM152', bytes: 1 }, 'Sende Bild 153 von 2.000'],
    [{ stage: 'send', done: 0, total: 1, file: '/x/IM1', bytes: 0 }, 'Sende Bild 1 von 1'],
    // Once all have settled the last one stays named, never "3 von 2".
    [{ stage: 'send', done: 2, total: 2, file: '/x/IM2', bytes: 9 }, 'Sende Bild 2 von 2'],
    [{ stage: 'send', done: 0, total: 0, file: '', bytes: 0 }, null],
    [{ stage: 'extract', entries: 1234, total: 56789, bytes: 10 }, 'Entpacke … (Eintrag 1.234 von 56.789)'],
    [{ stage: 'extract', entries: 7, total: null, bytes: 10 }, 'Entpacke … (Eintrag 7)'],
    [{ stage: 'scan', examined: 12345, found: 17 }, 'Durchsuche … (12.345 Dateien)'],
    [{ stage: 'scan', examined: 1000000, found: 0 }, 'Durchsuche … (1.000.000 Dateien)'],
    [{ stage: 'download', bytes: 12_939_428, total: null, attempt: 1, waiting: null }, 'Lade herunter … (12,3 MB)'],
    [{ stage: 'download', bytes: 0, total: 100, attempt: 1, waiting: null }, 'Lade herunter … (0,0 MB)'],
    [{ stage: 'download', bytes: 5, total: null, attempt: 2, waiting: 1234 }, 'Warte auf den Server (1.234 s)'],
    [{ stage: 'download', bytes: 0, total: null, attempt: 2, waiting: 0.4 }, 'Warte auf den Server (1 s)'],
    // What the page does not know, or a report it cannot read, shows nothing.
    [{ stage: 'something new', done: 1 } as unknown as Progress, null],
    [{ stage: 'send', done: 'x', total: 2 } as unknown as Progress, null],
    [null, null],
  ])('%j', (progress, text) => {
    expect(progressText(progress)).toBe(text);
  });
});

describe('a job', () => {
  test('hears only its own progress, and nothing once finished', () => {
    const heard: Progress[] = [];
    const job = startJob('run-a', (p) => heard.push(p));
    push({ kind: 'progress', job: 'run-a', command: 'dicom_send', progress: { stage: 'send', done: 1, total: 2, file: '/a', bytes: 0 } });
    push({ kind: 'progress', job: 'run-b', command: 'dicom_send', progress: { stage: 'send', done: 9, total: 9, file: '/b', bytes: 0 } });
    push({ kind: 'close_requested' });
    job.finish();
    push({ kind: 'progress', job: 'run-a', command: 'dicom_send', progress: { stage: 'send', done: 2, total: 2, file: '/a', bytes: 0 } });
    expect(heard).toEqual([{ stage: 'send', done: 1, total: 2, file: '/a', bytes: 0 }]);
    expect(host.listeners.size).toBe(0);
  });

  test('a cancel stops the page at once and asks the host once', () => {
    const job = startJob('run-c', () => {});
    expect(job.signal.aborted).toBe(false);
    cancelRunning('run-c');
    cancelRunning('run-c');
    job.cancel();
    expect(job.signal.aborted).toBe(true);
    expect(host.services).toEqual(['cancel_job run-c']);
    job.finish();
    // An ended job is not cancelled again.
    cancelRunning('run-c');
    expect(host.services).toEqual(['cancel_job run-c']);
  });

  test('closing cancels every running job, waits for their end and their writes, then lets the window close', async () => {
    const a = startJob('run-d', () => {});
    const b = startJob('media-e', () => {});
    const done = startJob('run-f', () => {});
    done.finish();
    const closed = cancelAllAndClose();
    const settle = () => new Promise((ok) => setTimeout(ok, 0));
    await settle();
    expect([a.signal.aborted, b.signal.aborted, done.signal.aborted]).toEqual([true, true, false]);
    expect(host.services).toEqual(['cancel_job run-d', 'cancel_job media-e']);
    // A cancelled import ends by storing its send-log entry; a failed write does not hold the close.
    let stored!: () => void;
    a.finish();
    keepOpenUntil(new Promise<void>((ok) => (stored = ok)));
    keepOpenUntil(Promise.reject(new Error('disk full')));
    b.finish();
    await settle();
    expect(host.services).not.toContain('confirm_close');
    stored();
    await closed;
    expect(host.services).toEqual(['cancel_job run-d', 'cancel_job media-e', 'confirm_close']);
  });

  test('the host hears when the page has work of its own and when it has none, in order', async () => {
    await vi.waitFor(() => expect(host.busy.at(-1) ?? false).toBe(false));
    host.busy.length = 0;
    // A portal upload: no command runs, but the page works.
    let uploaded!: () => void;
    const job = startJob('media-upload', () => {});
    keepOpenUntil(new Promise<void>((ok) => (uploaded = ok)));
    job.finish();
    await vi.waitFor(() => expect(host.busy).toEqual([true]));
    uploaded();
    await vi.waitFor(() => expect(host.busy).toEqual([true, false]));
    // Work that begins and ends at once still ends with "idle".
    startJob('short', () => {}).finish();
    await new Promise((ok) => setTimeout(ok, 20));
    expect(host.busy.at(-1)).toBe(false);
  });

  test('work runs until every job and every write it started have settled', async () => {
    const settle = () => new Promise((ok) => setTimeout(ok, 0));
    await settle();
    expect(workRunning()).toBe(false);
    const job = startJob('run-g', () => {});
    let stored!: () => void;
    keepOpenUntil(new Promise<void>((ok) => (stored = ok)));
    job.finish();
    await settle();
    expect(workRunning()).toBe(true);
    stored();
    await settle();
    expect(workRunning()).toBe(false);
  });

  test('the close question is heard by whoever listens', () => {
    let asked = 0;
    const stop = onCloseRequested(() => asked++);
    push({ kind: 'progress', job: 'x', command: 'dicom_send', progress: { stage: 'scan', examined: 1, found: 0 } });
    push({ kind: 'close_requested' });
    stop();
    push({ kind: 'close_requested' });
    expect(asked).toBe(1);
  });
});

describe('leaving the page in a browser window', () => {
  // Whether the browser is asked to confirm: a beforeunload event the page cancels.
  const asks = (): boolean => {
    const target = new EventTarget();
    const stop = guardUnload(target as unknown as Window);
    const event = new Event('beforeunload', { cancelable: true }) as BeforeUnloadEvent;
    // As in a browser, where a beforeunload event's text may be set.
    Object.defineProperty(event, 'returnValue', { value: true, writable: true });
    target.dispatchEvent(event);
    stop();
    return event.defaultPrevented;
  };

  test('asks only while a job runs or what it wrote is being stored', async () => {
    expect(asks()).toBe(false);
    const job = startJob('run-unload', () => {});
    expect(asks()).toBe(true);
    let stored!: () => void;
    keepOpenUntil(new Promise<void>((resolve) => (stored = resolve)));
    job.finish();
    expect(asks()).toBe(true);
    stored();
    await vi.waitFor(() => expect(asks()).toBe(false));
  });
});
