import { afterEach, expect, test, vi } from 'vitest';
import type { DicomSendResult } from '../../lib/bridge';
import type { SendEntryInput } from '../../lib/sendLog';
import { refusalFor } from './DlxTab';
import type { DataItem } from './dlx';
import { newRun, runDlxImport, studyKey, type DlxRun } from './dlxImport';

type Call = { command: string; args: Record<string, unknown> };

/** The native side as the import sees it: each command answered from a table. */
function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Call[] = [];
  (globalThis as { window?: unknown }).window = {
    __QZ_BRIDGE__: {
      invoke: async (command: string, args: Record<string, unknown>) => {
        calls.push({ command, args });
        const answer = answers[command];
        return answer ? answer(args) : null;
      },
    },
  };
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { window?: unknown }).window;
});

const items: DataItem[] = [
  { id: 'ok', patientsName: 'DOE^JANE', date: '20240131', description: 'CT Thorax', studyInstanceUID: '1.2.3' },
  { id: 'letter', patientsName: 'NOBODY', studyInstanceUID: '1.2.4' },
  { id: 'partial', studyInstanceUID: '1.2.5' },
  { id: 'refused', studyInstanceUID: '1.2.6' },
  { id: '../..' },
];

const settings = {
  importMode: 'portal_dicom',
  backendUrl: 'http://127.0.0.1:9',
  backendToken: 't',
  dicomAet: 'PACS',
  dicomHost: 'h',
  tmpDir: '/work',
  historyDir: '/history',
  errorDir: '/errors',
};

test('a study counts as done only when every action succeeded; everything stays below the run folder', async () => {
  const sends: Record<string, DicomSendResult> = {
    ok: { sent: 2, failed: 0, errors: [] },
    partial: { sent: 1, failed: 1, errors: ['b.dcm: Status A700H'] },
  };
  const calls = fakeBridge({
    dlx_download_to_file: (a) => {
      if (String(a.url).endsWith('/refused')) throw 'HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig';
      return `${a.outputDir}/${a.filename}`;
    },
    extract_dicom_zip: (a) => {
      const dir = String(a.outputDir);
      return dir.endsWith('/letter') ? [] : [`${dir}/S1/a.dcm`, `${dir}/S1/b.dcm`];
    },
    dicom_send: (a) => {
      const files = (a.request as { files: string[] }).files;
      const id = Object.keys(sends).find((k) => files[0].includes(`/${k}/`));
      return id ? sends[id] : { sent: 2, failed: 0, errors: [] };
    },
  });
  vi.stubGlobal('fetch', async () => {
    throw new TypeError('Failed to fetch');
  });
  const log: SendEntryInput[] = [];
  let run: DlxRun = newRun('run-1', items, { portal: true, local: false, dicom: true });
  await runDlxImport({
    run,
    settings,
    plan: { portal: true, local: false, dicom: true },
    base: 'https://dlx.klinik.example/dlx/v1',
    accessToken: 'A',
    items,
    onSendEntry: (e) => log.push(e),
    update: (change) => (run = change(run)),
  });

  expect(run.finished).toBe(true);
  expect(run.done).toBe(5);
  expect(run.studies.map((s) => [s.id, s.ok, s.reason])).toEqual([
    ['ok', true, undefined],
    ['letter', false, 'Keine DICOM-Dateien im ZIP-Container gefunden'],
    ['partial', false, '1 von 2 Datei(en) nicht gesendet: b.dcm: Status A700H'],
    ['refused', false, 'HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig'],
    ['../..', true, undefined],
  ]);
  expect(run.errors).toEqual([
    'Import ins Portal konnte nicht gestartet werden: Portal nicht erreichbar (http://127.0.0.1:9)',
    'NOBODY · 1.2.4: Keine DICOM-Dateien im ZIP-Container gefunden',
    '1.2.5: 1 von 2 Datei(en) nicht gesendet: b.dcm: Status A700H',
    '1.2.6: HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig',
  ]);

  // Every path handed to the native side lies below this run's folder (or is a retention folder).
  const hashed = studyKey({ id: '../..' });
  for (const { command, args } of calls) {
    for (const key of ['outputDir', 'zipPath', 'src', 'dir']) {
      if (typeof args[key] === 'string') expect(args[key], `${command} ${key}`).toMatch(/^\/work\/dlx-tmp\/run-1(\/|$)/);
    }
    if (typeof args.destDir === 'string') expect(['/history', '/errors']).toContain(args.destDir);
  }
  const downloads = calls.filter((c) => c.command === 'dlx_download_to_file').map((c) => [c.args.url, c.args.filename]);
  expect(downloads[4]).toEqual(['https://dlx.klinik.example/dlx/v1/download/..%2F..', `dlx-${hashed}.zip`]);
  const cleanups = calls.filter((c) => c.command === 'remove_extracted_files').map((c) => c.args);
  expect(cleanups).toEqual([
    { dir: '/work/dlx-tmp/run-1/ok', files: ['/work/dlx-tmp/run-1/ok/S1/a.dcm', '/work/dlx-tmp/run-1/ok/S1/b.dcm'] },
    { dir: '/work/dlx-tmp/run-1/partial', files: ['/work/dlx-tmp/run-1/partial/S1/a.dcm', '/work/dlx-tmp/run-1/partial/S1/b.dcm'] },
    { dir: `/work/dlx-tmp/run-1/${hashed}`, files: [`/work/dlx-tmp/run-1/${hashed}/S1/a.dcm`, `/work/dlx-tmp/run-1/${hashed}/S1/b.dcm`] },
    { dir: '/work/dlx-tmp/run-1', files: [] },
  ]);
  const moves = calls.filter((c) => c.command === 'move_to_dir').map((c) => [c.args.src, c.args.destDir]);
  expect(moves).toEqual([
    ['/work/dlx-tmp/run-1/dlx-1.2.3.zip', '/history'],
    ['/work/dlx-tmp/run-1/dlx-1.2.4.zip', '/errors'],
    ['/work/dlx-tmp/run-1/dlx-1.2.5.zip', '/history'],
    [`/work/dlx-tmp/run-1/dlx-${hashed}.zip`, '/history'],
  ]);

  // The send log names what was sent and where it came from; a refused download leaves no entry.
  expect(log).toEqual([
    { sent: 2, failed: 0, errors: [], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: 'DOE, JANE', studyDate: '31.01.2024', studyDescription: 'CT Thorax' },
    { sent: 0, failed: 1, errors: ['Keine DICOM-Dateien im ZIP-Container gefunden'], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: 'NOBODY', studyDate: null, studyDescription: null },
    { sent: 1, failed: 1, errors: ['b.dcm: Status A700H'], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: null, studyDate: null, studyDescription: null },
    { sent: 2, failed: 0, errors: [], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: null, studyDate: null, studyDescription: null },
  ]);
});

test('a study that a running import holds is refused, by UID or else by id', () => {
  const running = newRun('run-1', [items[0], items[4]], { portal: false, local: true, dicom: false });
  const finished = { ...newRun('run-0', [items[2]], { portal: false, local: true, dicom: false }), finished: true };
  expect(refusalFor([items[1], items[2]], [running, finished])).toBeNull();
  expect(refusalFor([{ id: 'other-id', studyInstanceUID: '1.2.3', patientsName: 'DOE^JANE' }, items[4], items[1]], [running])).toBe(
    'Wird bereits importiert: DOE, JANE · 1.2.3; ../... ' +
      'Eine Studie kann erst wieder importiert werden, wenn ihr laufender Import beendet ist.',
  );
});

test('a DICOMDIR that the extraction lists is not sent, and the result says so', async () => {
  const studies: DataItem[] = [{ id: 'cd', studyInstanceUID: '1.2.7' }, { id: 'only-index', studyInstanceUID: '1.2.8' }];
  const calls = fakeBridge({
    dlx_download_to_file: (a) => `${a.outputDir}/${a.filename}`,
    extract_dicom_zip: (a) =>
      String(a.outputDir).endsWith('/cd') ? [`${a.outputDir}/DICOMDIR`, `${a.outputDir}/IMG/I1`] : [`${a.outputDir}/DICOMDIR`],
    dicom_send: (a) => ({ sent: (a.request as { files: string[] }).files.length, failed: 0, errors: [] }),
  });
  const plan = { portal: false, local: false, dicom: true };
  let run: DlxRun = newRun('run-2', studies, plan);
  await runDlxImport({
    run,
    settings: { ...settings, importMode: 'dicom' },
    plan,
    base: 'https://dlx.klinik.example/dlx/v1',
    accessToken: 'A',
    items: studies,
    onSendEntry: () => {},
    update: (change) => (run = change(run)),
  });
  const sent = calls.filter((c) => c.command === 'dicom_send').map((c) => (c.args.request as { files: string[] }).files);
  expect(sent).toEqual([['/work/dlx-tmp/run-2/cd/IMG/I1']]);
  expect(run.studies.map((s) => [s.id, s.ok, s.reason])).toEqual([
    ['cd', true, 'DICOMDIR (Verzeichnisdatei des Datenträgers) nicht gesendet: sie enthält keine Bilder.'],
    ['only-index', false, 'Keine DICOM-Dateien im ZIP-Container gefunden'],
  ]);
});
