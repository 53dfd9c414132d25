import { describe, expect, test } from 'vitest';
import type { DicomSendResult, ExtractedFiles } from '../../lib/commands';
import type { ImportPlan } from '../../lib/importPlan';
import type { SendEntryInput } from '../../lib/sendLog';
import type { DataItem } from './dlx';
import { newRun, refusalFor, runDlxImport, studyKey, withProgress, type DlxImportCalls, type DlxRun } from './importDlx';

/** A call as made: the command, its arguments, and the job it was given (if any). */
type Call = { command: string; args: Record<string, unknown>; job?: string };
type Answer = (args: Record<string, unknown>) => unknown;

/**
 * The native side and the portal as the import sees them: each call recorded
 * under its command's name with its arguments, and answered from a table
 * (a download answers with the file's path, anything else with nothing).
 */
function standIns(answers: Partial<Record<string, Answer>>) {
  const calls: Call[] = [];
  const folders: [string, string][] = [];
  const call = async (command: string, args: Record<string, unknown>, fallback: Answer = () => null, job?: string) => {
    calls.push(job === undefined ? { command, args } : { command, args, job });
    return (answers[command] ?? fallback)(args);
  };
  const fns: DlxImportCalls = {
    startDlxJob: async (access, job, signal) =>
      void (await call('portal_job', { backendUrl: access.backendUrl, backendToken: access.backendToken, ...job }, undefined, signal && 'signal')),
    dlxDownloadToFile: async (r, opts) =>
      String(await call('dlx_download_to_file', { ...r }, (a) => `${a.outputDir}/${a.filename}`, opts?.job)),
    // A bare list stands for a container without DICOMDIR.
    extractDicomZip: async (zipPath, outputDir, opts) => {
      const answer = await call('extract_dicom_zip', { zipPath, outputDir }, () => [], opts?.job);
      return Array.isArray(answer) ? { files: answer as string[], unlisted: null } : (answer as ExtractedFiles);
    },
    dicomSend: async (request, opts) => (await call('dicom_send', { request }, undefined, opts?.job)) as DicomSendResult,
    removeExtractedFiles: async (dir, files) => (await call('remove_extracted_files', { dir, files }), 0),
    moveToDir: async (src, destDir) => (await call('move_to_dir', { src, destDir }), `${destDir}/moved`),
    // The import folders made, apart from the calls: they are no step of a study.
    makeImportDir: async (parent, label) => (folders.push([parent, label]), `${parent}/import`),
    removeRunDir: async (dir) => (await call('remove_run_dir', { dir }), 0),
  };
  return { calls, fns, folders };
}

/** Runs one import to its end; the run's last state and the send-log entries written. */
async function runImport(
  fns: DlxImportCalls,
  studies: DataItem[],
  plan: ImportPlan,
  settingsUsed: Record<string, unknown>,
  id = 'run-1',
  controller = new AbortController(),
) {
  const log: SendEntryInput[] = [];
  let run: DlxRun = newRun(id, studies, plan);
  await runDlxImport({
    run,
    settings: settingsUsed,
    plan,
    base: 'https://dlx.klinik.example/dlx/v1',
    accessToken: 'A',
    items: studies,
    onSendEntry: (e) => log.push(e),
    calls: fns,
    update: (change) => (run = change(run)),
    signal: controller.signal,
  });
  return { run, log };
}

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
  const { calls, fns } = standIns({
    portal_job: () => {
      throw new TypeError('Failed to fetch');
    },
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
  const { run, log } = await runImport(fns, items, { portal: true, local: false, dicom: true }, settings);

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
    if (typeof args.destDir === 'string') expect(['/history/import', '/errors/import']).toContain(args.destDir);
  }
  const downloads = calls.filter((c) => c.command === 'dlx_download_to_file').map((c) => [c.args.url, c.args.filename]);
  expect(downloads[4]).toEqual(['https://dlx.klinik.example/dlx/v1/download/..%2F..', `dlx-${hashed}.zip`]);
  const cleanups = calls.filter((c) => c.command === 'remove_extracted_files').map((c) => c.args);
  expect(cleanups).toEqual([
    { dir: '/work/dlx-tmp/run-1/ok', files: ['/work/dlx-tmp/run-1/ok/S1/a.dcm', '/work/dlx-tmp/run-1/ok/S1/b.dcm'] },
    { dir: '/work/dlx-tmp/run-1/partial', files: ['/work/dlx-tmp/run-1/partial/S1/a.dcm', '/work/dlx-tmp/run-1/partial/S1/b.dcm'] },
    { dir: `/work/dlx-tmp/run-1/${hashed}`, files: [`/work/dlx-tmp/run-1/${hashed}/S1/a.dcm`, `/work/dlx-tmp/run-1/${hashed}/S1/b.dcm`] },
  ]);
  // The run's work folder goes as a whole at the end, with whatever the studies left in it.
  expect(calls[calls.length - 1]).toEqual({ command: 'remove_run_dir', args: { dir: '/work/dlx-tmp/run-1' } });
  const moves = calls.filter((c) => c.command === 'move_to_dir').map((c) => [c.args.src, c.args.destDir]);
  expect(moves).toEqual([
    ['/work/dlx-tmp/run-1/dlx-1.2.3.zip', '/history/import'],
    ['/work/dlx-tmp/run-1/dlx-1.2.4.zip', '/errors/import'],
    ['/work/dlx-tmp/run-1/dlx-1.2.5.zip', '/history/import'],
    [`/work/dlx-tmp/run-1/dlx-${hashed}.zip`, '/history/import'],
  ]);

  // The send log names what was sent and where it came from; a refused download leaves no entry.
  expect(log).toEqual([
    { sent: 2, failed: 0, errors: [], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: 'DOE, JANE', studyDate: '31.01.2024', studyDescription: 'CT Thorax' },
    { sent: 0, failed: 1, errors: ['Keine DICOM-Dateien im ZIP-Container gefunden'], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: 'NOBODY', studyDate: null, studyDescription: null },
    { sent: 1, failed: 1, errors: ['b.dcm: Status A700H'], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: null, studyDate: null, studyDescription: null },
    { sent: 2, failed: 0, errors: [], target: 'PACS@h:104', kind: 'dlx', source: 'dlx.klinik.example', patientName: null, studyDate: null, studyDescription: null },
  ]);
});

// A node that does not answer (or cannot be reached) costs its wait once:
// the studies after it fail at once, without a download, and each study it
// cost is marked to be tried again; a study cut short keeps its ZIP out of
// the history.
test.each<[string, Answer, string, string[][]]>([
  [
    'a reply that never came',
    () => ({ sent: 1, failed: 1, errors: ['/work/dlx-tmp/run-1/letter/S1/b.dcm: Antwort fehlgeschlagen: read timed out'], peerLost: true }),
    '1 von 2 Datei(en) nicht gesendet: S1/b.dcm: Antwort fehlgeschlagen: read timed out',
    [['/work/dlx-tmp/run-1/dlx-1.2.3.zip', '/history/import'], ['/work/dlx-tmp/run-1/dlx-1.2.4.zip', '/errors/import']],
  ],
  [
    'no association',
    () => {
      throw 'Verbindung zu h:104 fehlgeschlagen: could not connect to server';
    },
    'Verbindung zu h:104 fehlgeschlagen: could not connect to server',
    [['/work/dlx-tmp/run-1/dlx-1.2.3.zip', '/history/import']],
  ],
])('a DICOM node lost at the second study: %s', async (_, lostAnswer, reason, moves) => {
  const { calls, fns } = standIns({
    extract_dicom_zip: (a) => [`${a.outputDir}/S1/a.dcm`, `${a.outputDir}/S1/b.dcm`],
    dicom_send: (a) =>
      (a.request as { files: string[] }).files[0].includes('/letter/') ? lostAnswer(a) : { sent: 2, failed: 0, errors: [] },
  });
  const { run } = await runImport(fns, items.slice(0, 4), { portal: false, local: false, dicom: true }, settings);
  const halted = 'PACS antwortet nicht — Import angehalten';
  expect(run.studies.map((s) => [s.id, s.ok, s.reason, s.pacsLost])).toEqual([
    ['ok', true, undefined, undefined],
    ['letter', false, reason, true],
    ['partial', false, halted, true],
    ['refused', false, halted, true],
  ]);
  expect(run.errors.slice(1)).toEqual([`1.2.5: ${halted}`, `1.2.6: ${halted}`]);
  expect(calls.filter((c) => c.command === 'dlx_download_to_file')).toHaveLength(2);
  expect(calls.filter((c) => c.command === 'move_to_dir').map((c) => [c.args.src, c.args.destDir])).toEqual(moves);
  expect([run.done, run.finished, run.cancelled]).toEqual([4, true, false]);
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
  const { calls, fns } = standIns({
    extract_dicom_zip: (a) =>
      String(a.outputDir).endsWith('/cd') ? [`${a.outputDir}/DICOMDIR`, `${a.outputDir}/IMG/I1`] : [`${a.outputDir}/DICOMDIR`],
    dicom_send: (a) => ({ sent: (a.request as { files: string[] }).files.length, failed: 0, errors: [] }),
  });
  const plan = { portal: false, local: false, dicom: true };
  const { run } = await runImport(fns, studies, plan, { ...settings, importMode: 'dicom' }, 'run-2');
  const sent = calls.filter((c) => c.command === 'dicom_send').map((c) => (c.args.request as { files: string[] }).files);
  expect(sent).toEqual([['/work/dlx-tmp/run-2/cd/IMG/I1']]);
  expect(run.studies.map((s) => [s.id, s.ok, s.reason])).toEqual([
    ['cd', true, 'DICOMDIR (Verzeichnisdatei des Datenträgers) nicht gesendet: sie enthält keine Bilder.'],
    ['only-index', false, 'Keine DICOM-Dateien im ZIP-Container gefunden'],
  ]);
});

test('files that the DICOMDIR leaves out are sent too, and the result says how many', async () => {
  const studies: DataItem[] = [{ id: 'one', studyInstanceUID: '1.2.7' }, { id: 'two', studyInstanceUID: '1.2.8' }];
  const { calls, fns } = standIns({
    extract_dicom_zip: (a) => ({
      files: [`${a.outputDir}/IMG/I1`, `${a.outputDir}/IMG/I2`, `${a.outputDir}/IMG/I3`],
      unlisted: String(a.outputDir).endsWith('/one') ? 1 : 2,
    }),
    dicom_send: (a) => ({ sent: (a.request as { files: string[] }).files.length, failed: 0, errors: [] }),
  });
  const { run } = await runImport(fns, studies, { portal: false, local: false, dicom: true }, { ...settings, importMode: 'dicom' }, 'run-3');
  expect(calls.filter((c) => c.command === 'dicom_send').map((c) => (c.args.request as { files: string[] }).files.length)).toEqual([3, 3]);
  expect(run.studies.map((s) => [s.id, s.ok, s.reason])).toEqual([
    ['one', true, '1 DICOM-Datei, die das DICOMDIR nicht aufführt, wurde mitgesendet.'],
    ['two', true, '2 DICOM-Dateien, die das DICOMDIR nicht aufführt, wurden mitgesendet.'],
  ]);
});

describe('what each import mode does with one study', () => {
  const study: DataItem = { id: 'st', patientsName: 'DOE^JANE', studyInstanceUID: '1.2.3' };
  const zip = '/work/dlx-tmp/run-1/dlx-1.2.3.zip';
  const base = {
    backendUrl: 'https://portal.example',
    backendToken: 't',
    dicomAet: 'PACS',
    dicomHost: 'h',
    downloadDir: '/downloads',
    tmpDir: '/work',
    historyDir: '/history',
    errorDir: '/errors',
  };
  const portal = { portal: true, local: false, dicom: false };
  const local = { portal: false, local: true, dicom: false };
  const dicom = { portal: false, local: false, dicom: true };
  const fails = (text: unknown) => () => {
    throw text;
  };
  const sends = (sent: number, failed: number, errors: string[] = []) => () => ({ sent, failed, errors });

  // name, plan, settings changed, answers; then the download folder (null: none), the moves,
  // the send-log entries as [sent, failed, errors], the study's outcome (null: none) and the run's errors.
  test.each<
    [string, ImportPlan, object, Partial<Record<string, Answer>>, string | null, string[][], [number, number, string[]][], [boolean, string?] | null, string[]]
  >([
    ['portal', portal, {}, {}, null, [], [], null, []],
    ['portal refused', portal, {}, { portal_job: fails(new Error('HTTP 500')) }, null, [], [], null,
      ['Import ins Portal konnte nicht gestartet werden: HTTP 500']],
    ['local', local, {}, {}, '/downloads/import', [], [], [true], []],
    ['portal and local', { ...portal, local: true }, {}, {}, '/downloads/import', [], [], [true], []],
    ['local, download refused', local, {}, { dlx_download_to_file: fails('HTTP 404') }, '/downloads/import', [], [], [false, 'HTTP 404'],
      ['DOE, JANE · 1.2.3: HTTP 404']],
    ['PACS, all sent', dicom, {}, {}, '/work/dlx-tmp/run-1', [[zip, '/history/import']], [[2, 0, []]], [true], []],
    ['PACS, none sent', dicom, {}, { dicom_send: sends(0, 2, ['a: A700H', 'b: A700H']) }, '/work/dlx-tmp/run-1',
      [[zip, '/errors/import']], [[0, 2, ['a: A700H', 'b: A700H']]], [false, '2 von 2 Datei(en) nicht gesendet: a: A700H (und 1 weitere)'],
      ['DOE, JANE · 1.2.3: 2 von 2 Datei(en) nicht gesendet: a: A700H (und 1 weitere)']],
    ['PACS, partly sent, no history folder', dicom, { historyDir: null }, { dicom_send: sends(1, 1, ['b: A700H']) },
      '/work/dlx-tmp/run-1', [[zip, '/errors/import']], [[1, 1, ['b: A700H']]], [false, '1 von 2 Datei(en) nicht gesendet: b: A700H'],
      ['DOE, JANE · 1.2.3: 1 von 2 Datei(en) nicht gesendet: b: A700H']],
    ['PACS, all sent, no history folder', dicom, { historyDir: '' }, {}, '/work/dlx-tmp/run-1', [], [[2, 0, []]], [true], []],
    ['PACS, nothing sent and nothing failed', dicom, {}, { dicom_send: sends(0, 0) }, '/work/dlx-tmp/run-1', [], [[0, 0, []]],
      [false, 'Keine Datei gesendet'], ['DOE, JANE · 1.2.3: Keine Datei gesendet']],
    ['PACS, send command fails', dicom, {}, { dicom_send: fails('Verbindung abgelehnt') }, '/work/dlx-tmp/run-1', [], [],
      [false, 'Verbindung abgelehnt'], ['DOE, JANE · 1.2.3: Verbindung abgelehnt']],
    ['PACS, damaged ZIP', dicom, {}, { extract_dicom_zip: fails('ZIP beschädigt') }, '/work/dlx-tmp/run-1', [[zip, '/errors/import']],
      [[0, 1, ['ZIP beschädigt']]], [false, 'ZIP beschädigt'], ['DOE, JANE · 1.2.3: ZIP beschädigt']],
    ['PACS, damaged ZIP, no error folder', dicom, { errorDir: null }, { extract_dicom_zip: fails('ZIP beschädigt') },
      '/work/dlx-tmp/run-1', [], [[0, 1, ['ZIP beschädigt']]], [false, 'ZIP beschädigt'], ['DOE, JANE · 1.2.3: ZIP beschädigt']],
    ['PACS, download refused', dicom, {}, { dlx_download_to_file: fails('HTTP 401') }, '/work/dlx-tmp/run-1', [], [],
      [false, 'HTTP 401'], ['DOE, JANE · 1.2.3: HTTP 401']],
  ])('%s', async (_name, plan, changed, answers, downloadDir, moves, entries, outcome, errors) => {
    const { calls, fns } = standIns({
      extract_dicom_zip: (a) => [`${a.outputDir}/S1/a.dcm`, `${a.outputDir}/S1/b.dcm`],
      dicom_send: sends(2, 0),
      ...answers,
    });
    const { run, log } = await runImport(fns, [study], plan, { ...base, ...changed });
    const made = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);

    expect(made('portal_job')).toEqual(
      plan.portal
        ? [
            {
              backendUrl: 'https://portal.example',
              backendToken: 't',
              baseUrl: 'https://dlx.klinik.example/dlx/v1',
              jwt: 'A',
              studies: [{ id: 'st', label: 'DOE, JANE · 1.2.3' }],
            },
          ]
        : [],
    );
    expect(run.portalStarted).toBe(plan.portal && errors.every((e) => !e.startsWith('Import ins Portal')));
    expect(run.processing).toBe(downloadDir !== null);
    expect(made('dlx_download_to_file').map((a) => a.outputDir)).toEqual(downloadDir === null ? [] : [downloadDir]);
    expect(made('move_to_dir').map((a) => [a.src, a.destDir])).toEqual(moves);
    expect(log.map((e) => [e.sent, e.failed, e.errors])).toEqual(entries);
    expect(run.studies.map((s) => (s.reason === undefined ? [s.ok] : [s.ok, s.reason]))).toEqual(outcome ? [outcome] : []);
    expect([run.finished, run.done, run.total, run.current]).toEqual([true, outcome ? 1 : 0, 1, null]);
    expect(run.errors).toEqual(errors);
    // Only a DICOM send unpacks. The run's work folder goes at the end even when nothing was sent;
    // only the ZIP of a failed study that found no place in the error folder keeps it.
    const unpacked = made('extract_dicom_zip').length > 0;
    const keptZip = plan.dicom && !answers.dlx_download_to_file && outcome !== null && !outcome[0] && moves.length === 0;
    expect(made('remove_extracted_files').map((a) => a.dir)).toEqual([
      ...(unpacked && !answers.extract_dicom_zip ? ['/work/dlx-tmp/run-1/st'] : []),
      ...(keptZip ? ['/work/dlx-tmp/run-1'] : []),
      // A local import whose download failed takes back its empty import folder.
      ...(plan.local && !plan.dicom && outcome !== null && !outcome[0] ? [downloadDir ?? ''] : []),
    ]);
    expect(made('remove_run_dir').map((a) => a.dir)).toEqual(downloadDir === null || keptZip ? [] : ['/work/dlx-tmp/run-1']);
  });
});

describe('a cancel at each step', () => {
  const studies: DataItem[] = [
    { id: 'a', patientsName: 'DOE^JANE', studyInstanceUID: '1.2.3' },
    { id: 'b', studyInstanceUID: '1.2.4' },
  ];
  const zip = '/work/dlx-tmp/run-1/dlx-1.2.3.zip';
  const files = ['/work/dlx-tmp/run-1/a/S1/a.dcm', '/work/dlx-tmp/run-1/a/S1/b.dcm'];
  // The unpacked files are gone once the study is done: the texts name each as it lies in the ZIP.
  const named = ['S1/a.dcm', 'S1/b.dcm'];
  const conf = { ...settings, importMode: 'dicom' };
  const dicom = { portal: false, local: false, dicom: true };
  const notBegun = '1.2.4: Import abgebrochen';

  // name, plan, settings changed, the answers (given `cancel`, which presses "Abbrechen" at that moment);
  // then the calls made, the moves, the send-log entries as [sent, failed, errors], the outcome of the
  // first study and the run's errors (the second study is never begun).
  test.each<
    [string, ImportPlan, object, (cancel: () => void) => Partial<Record<string, Answer>>, string[], string[][], [number, number, string[]][], [boolean, string], string[]]
  >([
    ['during the download', dicom, {}, (cancel) => ({
      dlx_download_to_file: () => {
        cancel();
        throw 'Download abgebrochen';
      },
    }), ['dlx_download_to_file'], [], [], [false, 'Download abgebrochen'], ['DOE, JANE · 1.2.3: Download abgebrochen', notBegun]],
    ['once the ZIP is downloaded', dicom, {}, (cancel) => ({
      dlx_download_to_file: (a) => (cancel(), `${a.outputDir}/${a.filename}`),
    }), ['dlx_download_to_file', 'move_to_dir'], [[zip, '/errors/import']], [[0, 1, ['Import abgebrochen']]],
      [false, 'Import abgebrochen'], ['DOE, JANE · 1.2.3: Import abgebrochen', notBegun]],
    ['during the extraction', dicom, {}, (cancel) => ({
      extract_dicom_zip: () => {
        cancel();
        throw 'Entpacken abgebrochen';
      },
    }), ['dlx_download_to_file', 'extract_dicom_zip', 'move_to_dir'], [[zip, '/errors/import']], [[0, 1, ['Entpacken abgebrochen']]],
      [false, 'Entpacken abgebrochen'], ['DOE, JANE · 1.2.3: Entpacken abgebrochen', notBegun]],
    ['once the files are unpacked', dicom, {}, (cancel) => ({ extract_dicom_zip: () => (cancel(), files) }),
      ['dlx_download_to_file', 'extract_dicom_zip', 'remove_extracted_files', 'move_to_dir'], [[zip, '/errors/import']],
      [[0, 2, named.map((f) => `${f}: Nicht gesendet: abgebrochen`)]],
      [false, `2 von 2 Datei(en) nicht gesendet: ${named[0]}: Nicht gesendet: abgebrochen (und 1 weitere)`],
      [`DOE, JANE · 1.2.3: 2 von 2 Datei(en) nicht gesendet: ${named[0]}: Nicht gesendet: abgebrochen (und 1 weitere)`, notBegun]],
    // The send ends after the file in flight; the ZIP still holds a file not sent, so it is no history.
    ['during the send', dicom, {}, (cancel) => ({
      dicom_send: () => (cancel(), { sent: 1, failed: 1, errors: [`${files[1]}: Nicht gesendet: abgebrochen`] }),
    }), ['dlx_download_to_file', 'extract_dicom_zip', 'dicom_send', 'remove_extracted_files', 'move_to_dir'], [[zip, '/errors/import']],
      [[1, 1, [`${named[1]}: Nicht gesendet: abgebrochen`]]],
      [false, `1 von 2 Datei(en) nicht gesendet: ${named[1]}: Nicht gesendet: abgebrochen`],
      [`DOE, JANE · 1.2.3: 1 von 2 Datei(en) nicht gesendet: ${named[1]}: Nicht gesendet: abgebrochen`, notBegun]],
    ['during the send, no error folder: the ZIP stays in the work folder', dicom, { errorDir: null }, (cancel) => ({
      dicom_send: () => (cancel(), { sent: 1, failed: 1, errors: [`${files[1]}: Nicht gesendet: abgebrochen`] }),
    }), ['dlx_download_to_file', 'extract_dicom_zip', 'dicom_send', 'remove_extracted_files'], [],
      [[1, 1, [`${named[1]}: Nicht gesendet: abgebrochen`]]],
      [false, `1 von 2 Datei(en) nicht gesendet: ${named[1]}: Nicht gesendet: abgebrochen`],
      [`DOE, JANE · 1.2.3: 1 von 2 Datei(en) nicht gesendet: ${named[1]}: Nicht gesendet: abgebrochen`, notBegun]],
    ['after the last file was sent', dicom, {}, (cancel) => ({ dicom_send: () => (cancel(), { sent: 2, failed: 0, errors: [] }) }),
      ['dlx_download_to_file', 'extract_dicom_zip', 'dicom_send', 'remove_extracted_files', 'move_to_dir'], [[zip, '/history/import']],
      [[2, 0, []]], [true, ''], [notBegun]],
    ['during the portal job', { portal: true, local: false, dicom: true }, {}, (cancel) => ({
      portal_job: () => {
        cancel();
        throw new DOMException('signal is aborted without reason', 'AbortError');
      },
    }), ['portal_job'], [], [], [false, 'Import abgebrochen'],
      ['Import ins Portal konnte nicht gestartet werden: Import abgebrochen', 'DOE, JANE · 1.2.3: Import abgebrochen', notBegun]],
  ])('%s', async (_name, plan, changed, answersFor, made, moves, entries, first, errors) => {
    const controller = new AbortController();
    const { calls, fns } = standIns({
      extract_dicom_zip: () => files,
      dicom_send: () => ({ sent: 2, failed: 0, errors: [] }),
      ...answersFor(() => controller.abort()),
    });
    const { run, log } = await runImport(fns, studies, plan, { ...conf, ...changed }, 'run-1', controller);

    // Nothing is begun after the cancel; the run folder's clean-up at the end is no step of a study.
    const last = calls[calls.length - 1];
    const endOfRun = last.command === 'remove_run_dir' || (last.command === 'remove_extracted_files' && last.args.dir === '/work/dlx-tmp/run-1');
    expect(calls.slice(0, endOfRun ? -1 : undefined).map((c) => c.command)).toEqual(made);
    expect(calls.filter((c) => c.command === 'move_to_dir').map((c) => [c.args.src, c.args.destDir])).toEqual(moves);
    expect(log.map((e) => [e.sent, e.failed, e.errors])).toEqual(entries);
    expect(run.studies.map((s) => [s.id, s.ok, s.reason ?? ''])).toEqual([['a', ...first], ['b', false, 'Import abgebrochen']]);
    expect(run.errors).toEqual(errors);
    expect([run.finished, run.cancelled, run.done, run.current]).toEqual([true, true, 2, null]);
    // The long commands carry the run's job, so that the cancel reaches them; moves and clean-ups
    // carry none, so that a cancelled study's ZIP still goes where a failed one's goes.
    for (const c of calls) {
      const long = ['dlx_download_to_file', 'extract_dicom_zip', 'dicom_send'].includes(c.command);
      expect(c.job, c.command).toBe(long ? 'run-1' : c.command === 'portal_job' ? 'signal' : undefined);
    }
  });

  test('without a cancel the run says it was not cancelled', async () => {
    const { fns } = standIns({ extract_dicom_zip: () => files, dicom_send: () => ({ sent: 2, failed: 0, errors: [] }) });
    const { run } = await runImport(fns, studies, dicom, conf);
    expect([run.cancelled, run.studies.map((s) => s.ok)]).toEqual([false, [true, true]]);
  });
});

test('a progress report is shown only for the step under way', () => {
  const run: DlxRun = { ...newRun('run-1', items, { portal: false, local: false, dicom: true }), current: { label: 'X', step: 'send', progress: null } };
  const send = { stage: 'send', done: 3, total: 10, file: '/a', bytes: 1 } as const;
  expect(withProgress(run, send).current?.progress).toEqual(send);
  // A late report of the download, once the send has begun, is not shown.
  expect(withProgress(run, { stage: 'download', bytes: 5, total: null, attempt: 1, waiting: null })).toBe(run);
  expect(withProgress({ ...run, current: null }, send).current).toBeNull();
  expect(withProgress({ ...run, finished: true }, send)).toEqual({ ...run, finished: true });
});

describe('the folders of a run', () => {
  const two: DataItem[] = [
    { id: 'a', studyInstanceUID: '1.2.3' },
    { id: 'b', studyInstanceUID: '1.2.4' },
  ];
  const conf = { dicomAet: 'PACS', dicomHost: 'h', tmpDir: '/work', downloadDir: '/downloads', historyDir: '/history', errorDir: '/errors' };

  test('the ZIPs of a run go into one folder of its own in each retention folder, made when the first arrives', async () => {
    const { calls, fns, folders } = standIns({
      extract_dicom_zip: (a) => [`${a.outputDir}/S1/x.dcm`],
      dicom_send: (a) =>
        (a.request as { files: string[] }).files[0].includes('/a/')
          ? { sent: 1, failed: 0, errors: [] }
          : { sent: 0, failed: 1, errors: ['A700H'] },
    });
    await runImport(fns, [...two, { id: 'c', studyInstanceUID: '1.2.5' }], { portal: false, local: false, dicom: true }, conf);
    expect(folders).toEqual([
      ['/history', 'DLX_3_Studien'],
      ['/errors', 'DLX_3_Studien'],
    ]);
    expect(calls.filter((c) => c.command === 'move_to_dir').map((c) => [c.args.src, c.args.destDir])).toEqual([
      ['/work/dlx-tmp/run-1/dlx-1.2.3.zip', '/history/import'],
      ['/work/dlx-tmp/run-1/dlx-1.2.4.zip', '/errors/import'],
      ['/work/dlx-tmp/run-1/dlx-1.2.5.zip', '/errors/import'],
    ]);
  });

  test('a local import downloads into a folder of its own below the download folder', async () => {
    const { calls, fns, folders } = standIns({});
    await runImport(fns, two.slice(0, 1), { portal: false, local: true, dicom: false }, conf);
    expect(folders).toEqual([['/downloads', 'DLX_1.2.3']]);
    expect(calls.filter((c) => c.command === 'dlx_download_to_file').map((c) => c.args.outputDir)).toEqual(['/downloads/import']);
    // Its work folder is removed all the same (it may hold nothing).
    expect(calls[calls.length - 1]).toEqual({ command: 'remove_run_dir', args: { dir: '/work/dlx-tmp/run-1' } });
  });

  test('an import folder that cannot be made fails the study with its reason', async () => {
    const { fns } = standIns({});
    fns.makeImportDir = async () => {
      throw 'Importordner in /downloads konnte nicht angelegt werden: Permission denied (os error 13)';
    };
    const { run } = await runImport(fns, two.slice(0, 1), { portal: false, local: true, dicom: false }, conf);
    expect(run.studies.map((s) => [s.ok, s.reason])).toEqual([
      [false, 'Importordner in /downloads konnte nicht angelegt werden: Permission denied (os error 13)'],
    ]);
  });
});
