import { describe, expect, test, vi } from 'vitest';
import { BridgeError } from '../../lib/bridge';
import { unknownFacts } from '../../lib/commands';
import type { DicomSendResult, FilePlacement, ScanEntry } from '../../lib/commands';
import type { ImportPlan } from '../../lib/importPlan';
import type { SendEntryInput } from '../../lib/sendLog';
import { runMediaImport, type MediaImportCalls } from './importMedia';

/** A call as made: the command, its arguments, and the job it was given (if any). */
type Call = { command: string; args: Record<string, unknown>; job?: string };
type Answer = (args: Record<string, unknown>) => unknown;

/** Each file a batch move was asked to place, as [file, folder]. */
const movesOf = (calls: Call[]) =>
  calls.filter((c) => c.command === 'move_files_to_dir').flatMap((c) => (c.args.files as string[]).map((f) => [f, c.args.destDir as string]));

/**
 * The native side, the portal and the file read as the import sees them: each
 * call recorded with its arguments and answered from a table (by default: a
 * copy or move succeeds, the portal takes the file, the send sends it).
 */
function standIns(answers: Partial<Record<string, Answer>>) {
  const calls: Call[] = [];
  const folders: [string, string][] = [];
  const call = async (command: string, args: Record<string, unknown>, fallback: Answer, job?: string) => {
    calls.push(job === undefined ? { command, args } : { command, args, job });
    return (answers[command] ?? fallback)(args);
  };
  const fns: MediaImportCalls = {
    readFile: async (path) => (await call('read_file', { path }, () => new TextEncoder().encode(`bytes of ${path}`))) as Uint8Array,
    uploadDicom: async (access, bytes, name, signal) =>
      (await call('upload', { backendUrl: access.backendUrl, backendToken: access.backendToken, text: new TextDecoder().decode(bytes), name }, () => ({ ok: true, status: 200 }), signal && 'signal')) as {
        ok: boolean;
        status: number;
      },
    copyFileToDir: async (src, destDir) => String(await call('copy_file_to_dir', { src, destDir }, () => `${destDir}/copy`)),
    moveFilesToDir: async (files, destDir, within, opts) =>
      (await call(
        'move_files_to_dir',
        { files, destDir, within },
        () => files.map((f) => ({ path: `${destDir}/${f.split('/').pop()}`, error: null })),
        opts?.job,
      )) as FilePlacement[],
    // The import folders made, apart from the calls: they are no step of a file.
    makeImportDir: async (parent, label) => (folders.push([parent, label]), String((answers.make_import_dir ?? ((a) => `${a.parent}/import`))({ parent, label }))),
    dicomSend: async (request, opts) =>
      (await call('dicom_send', { ...request }, (a) => ({ sent: (a.files as string[]).length, failed: 0, errors: [] }), opts?.job)) as DicomSendResult,
  };
  return { calls, fns, folders };
}

const settings = {
  backendUrl: 'https://portal.example',
  backendToken: 't',
  dicomAet: 'PACS',
  dicomHost: 'h',
  dicomPort: 11112,
  localAet: 'BRIDGE',
  downloadDir: '/downloads',
  historyDir: '/history',
  errorDir: '/errors',
};

async function importFiles(
  fns: MediaImportCalls,
  files: ScanEntry[],
  plan: ImportPlan,
  changed: object = {},
  controller = new AbortController(),
) {
  const log: SendEntryInput[] = [];
  const announced: [number, string][] = [];
  const results = await runMediaImport({
    settings: { ...settings, ...changed },
    plan,
    scanned: '/media/cd',
    // Each file a study of its own: one send each.
    studies: files.map((f) => ({ files: [f] })),
    onSendEntry: (e) => log.push(e),
    calls: fns,
    jobId: 'media-1',
    signal: controller.signal,
    onFile: (done, next) => announced.push([done, next.name]),
  });
  return { results, log, announced };
}

describe('what each import mode does with one file', () => {
  const image = { ...unknownFacts, path: '/media/cd/DICOM/A/IM1', name: 'IM1', size: 10 };
  const index = { ...unknownFacts, path: '/media/cd/DICOMDIR', name: 'DICOMDIR', size: 10 };
  const local = { portal: false, local: true, dicom: false };
  const portal = { portal: true, local: false, dicom: false };
  const dicom = { portal: false, local: false, dicom: true };
  const fails = (text: unknown) => () => {
    throw text;
  };
  const refused = () => ({ ok: false, status: 500 });
  const notSent = (errors: string[]) => () => ({ sent: 0, failed: 1, errors });
  const refusedBy = (reason: string) => (a: Record<string, unknown>) => ({ sent: 0, failed: 1, errors: [`${(a.files as string[])[0]}: ${reason}`] });

  // name, plan, settings changed, answers, file; then the calls made as [command, folder or name],
  // the send-log entries as [sent, failed, errors] and the file's result as [ok, reason].
  test.each<[string, ImportPlan, object, Partial<Record<string, Answer>>, ScanEntry, string[][], [number, number, string[]][], [boolean, string?]]>([
    ['local', local, {}, {}, image, [['copy_file_to_dir', '/downloads/import/DICOM/A']], [], [true]],
    ['local, copy fails', { ...local, portal: true }, {}, { copy_file_to_dir: fails('Kein Platz') }, image,
      [['copy_file_to_dir', '/downloads/import/DICOM/A']], [], [false, 'Kopieren fehlgeschlagen: Kein Platz']],
    ['portal', portal, {}, {}, image, [['read_file', image.path], ['upload', 'IM1']], [], [true]],
    ['portal refuses', portal, {}, { upload: refused }, image, [['read_file', image.path], ['upload', 'IM1']], [],
      [false, 'Upload ins Portal fehlgeschlagen: HTTP 500']],
    ['portal unreachable', portal, {}, { upload: fails(new TypeError('Failed to fetch')) }, image,
      [['read_file', image.path], ['upload', 'IM1']], [], [false, 'Upload ins Portal fehlgeschlagen: Portal nicht erreichbar (https://portal.example)']],
    ['file unreadable', portal, {}, { read_file: fails('Datei fehlt') }, image, [['read_file', image.path]], [],
      [false, 'Datei konnte nicht gelesen werden: Datei fehlt']],
    ['PACS, sent', dicom, {}, {}, image, [['dicom_send', image.path], ['move_files_to_dir', '/history/import/DICOM/A']], [[1, 0, []]], [true]],
    ['PACS, refused', dicom, {}, { dicom_send: refusedBy('Status A700H') }, image,
      [['dicom_send', image.path], ['move_files_to_dir', '/errors/import/DICOM/A']], [[0, 1, [`${image.path}: Status A700H`]]],
      [false, 'DICOM-Versand fehlgeschlagen: Status A700H']],
    ['PACS, refused without a reason, no error folder', dicom, { errorDir: null }, { dicom_send: notSent([]) }, image,
      [['dicom_send', image.path]], [[0, 1, []]], [false, 'DICOM-Versand fehlgeschlagen: nichts gesendet']],
    ['PACS, sent, no history folder', dicom, { historyDir: '' }, {}, image, [['dicom_send', image.path]], [[1, 0, []]], [true]],
    // The send could not start: the file stays, the log says why.
    ['PACS, send command fails', dicom, {}, { dicom_send: fails('Verbindung abgelehnt') }, image, [['dicom_send', image.path]],
      [[0, 1, ['Verbindung abgelehnt']]],
      [false, 'DICOM-Versand fehlgeschlagen: Verbindung abgelehnt']],
    ['PACS, the medium index', dicom, {}, {}, index, [], [],
      [true, 'DICOMDIR (Verzeichnisdatei des Datenträgers) nicht gesendet: sie enthält keine Bilder.']],
    ['portal refuses, PACS still sends', { ...portal, dicom: true }, {}, { upload: refused }, image,
      [['read_file', image.path], ['upload', 'IM1'], ['dicom_send', image.path], ['move_files_to_dir', '/history/import/DICOM/A']], [[1, 0, []]],
      [false, 'Upload ins Portal fehlgeschlagen: HTTP 500']],
    ['portal unreachable, PACS not tried', { ...portal, dicom: true }, {}, { upload: fails(new TypeError('x')) }, image,
      [['read_file', image.path], ['upload', 'IM1']], [], [false, 'Upload ins Portal fehlgeschlagen: Portal nicht erreichbar (https://portal.example)']],
  ])('%s', async (_name, plan, changed, answers, file, made, entries, result) => {
    const { calls, fns } = standIns(answers);
    const { results, log } = await importFiles(fns, [file], plan, changed);
    const folderOrName = (c: Call) =>
      c.command === 'upload' ? c.args.name : c.command === 'dicom_send' ? (c.args.files as string[]).join() : (c.args.destDir ?? c.args.path);
    expect(calls.map((c) => [c.command, folderOrName(c)])).toEqual(made);
    expect(log.map((e) => [e.sent, e.failed, e.errors])).toEqual(entries);
    // A file moved to the history or error folder has left the medium;
    // whether the node was lost is the matter of the tests of a lost node.
    const moved = made.some(([command]) => command === 'move_files_to_dir') ? { moved: true } : {};
    expect(results.map(({ pacsLost: _, prepared: _p, ...r }) => r)).toEqual([
      { name: file.name, path: file.path, ok: result[0], ...(result.length > 1 ? { reason: result[1] } : {}), ...moved },
    ]);
  });
});

test('every file gets its result in order, the calls carry the settings, and the log names file and medium', async () => {
  const files: ScanEntry[] = [
    { ...unknownFacts, path: '/media/cd/IM0', name: 'IM0', size: 1 },
    { ...unknownFacts, path: '/media/cd/CON/IM1', name: 'IM1', size: 1 },
    { ...unknownFacts, path: '/media/cd/DICOM/IM2', name: 'IM2', size: 1 },
  ];
  const { calls, fns } = standIns({
    dicom_send: (a) => {
      if (String((a.files as string[])[0]).endsWith('IM2')) throw 'Verbindung abgelehnt';
      return { sent: 1, failed: 0, errors: [] };
    },
  });
  const { results, log, announced } = await importFiles(fns, files, { portal: true, local: false, dicom: true });
  // Each file before its upload, and again before its study's send.
  expect(announced).toEqual([[0, 'IM0'], [0, 'IM0'], [1, 'IM1'], [1, 'IM1'], [2, 'IM2'], [2, 'IM2']]);

  expect(results.map((r) => [r.name, r.ok, r.reason])).toEqual([
    ['IM0', true, undefined],
    ['IM1', true, undefined],
    ['IM2', false, 'DICOM-Versand fehlgeschlagen: Verbindung abgelehnt'],
  ]);
  const uploads = calls.filter((c) => c.command === 'upload').map((c) => c.args);
  expect(uploads[0]).toEqual({ backendUrl: 'https://portal.example', backendToken: 't', text: 'bytes of /media/cd/IM0', name: 'IM0' });
  const sends = calls.filter((c) => c.command === 'dicom_send').map((c) => c.args);
  expect(sends[0]).toEqual({ files: ['/media/cd/IM0'], aet: 'PACS', host: 'h', port: 11112, localAet: 'BRIDGE' });
  // A file directly in the scanned folder goes into the folder itself; a folder name no file system takes becomes a safe one.
  expect(movesOf(calls)).toEqual([
    ['/media/cd/IM0', '/history/import'],
    ['/media/cd/CON/IM1', expect.stringMatching(/^\/history\/import\/h-[0-9a-f]{32}$/)],
  ]);
  const unknown = { patientName: null, patientId: null, studyDate: null, studyDescription: null, studyInstanceUid: null };
  expect(log).toEqual([
    { sent: 1, failed: 0, errors: [], target: 'PACS@h:11112', kind: 'media', source: '/media/cd', fileName: 'IM0', ...unknown },
    { sent: 1, failed: 0, errors: [], target: 'PACS@h:11112', kind: 'media', source: '/media/cd', fileName: 'IM1', ...unknown },
    { sent: 0, failed: 1, errors: ['Verbindung abgelehnt'], target: 'PACS@h:11112', kind: 'media', source: '/media/cd', fileName: 'IM2', ...unknown },
  ]);
});

// A node that does not answer (or cannot be reached) costs its wait once:
// the files after it fail at once, and every file it cost stays where it is,
// to be tried again.
test.each<[string, Answer, string, string[]]>([
  [
    'a reply that never came',
    () => ({ sent: 0, failed: 1, errors: ['/media/cd/IM1: Antwort fehlgeschlagen: read timed out'], peerLost: true }),
    'DICOM-Versand fehlgeschlagen: Antwort fehlgeschlagen: read timed out',
    ['IM0', 'IM1'],
  ],
  [
    'no association',
    () => {
      throw 'Verbindung zu h:11112 fehlgeschlagen: could not connect to server';
    },
    'DICOM-Versand fehlgeschlagen: Verbindung zu h:11112 fehlgeschlagen: could not connect to server',
    // A send that could not start is logged as failed, with its reason.
    ['IM0', 'IM1'],
  ],
])('a DICOM node lost at the second file, each file a study: %s', async (_, lostAnswer, reason, logged) => {
  const files = [0, 1, 2, 3].map((i) => ({ ...unknownFacts, path: `/media/cd/IM${i}`, name: `IM${i}`, size: 1 }));
  const { calls, fns } = standIns({
    dicom_send: (a) => ((a.files as string[])[0].endsWith('IM1') ? lostAnswer(a) : { sent: 1, failed: 0, errors: [] }),
  });
  const { results, log } = await importFiles(fns, files, { portal: true, local: false, dicom: true });
  expect(results.map((r) => [r.name, r.ok, r.reason, r.pacsLost])).toEqual([
    ['IM0', true, undefined, undefined],
    ['IM1', false, reason, true],
    ['IM2', false, 'PACS antwortet nicht — Import angehalten', true],
    ['IM3', false, 'PACS antwortet nicht — Import angehalten', true],
  ]);
  // Neither uploaded nor sent after the loss; only the file sent is moved.
  expect(calls.filter((c) => c.command !== 'read_file').map((c) => [c.command, c.args.name ?? (c.args.files as string[])[0]])).toEqual([
    ['upload', 'IM0'],
    ['dicom_send', '/media/cd/IM0'],
    ['move_files_to_dir', '/media/cd/IM0'],
    ['upload', 'IM1'],
    ['dicom_send', '/media/cd/IM1'],
  ]);
  expect(log.map((e) => e.fileName)).toEqual(logged);
});

// The try again after a lost node: the file whose upload was done before its
// send is only sent; the files the halt kept from every step go through all.
test('a try again uploads nothing twice', async () => {
  const files = [0, 1, 2].map((i) => ({ ...unknownFacts, path: `/media/cd/IM${i}`, name: `IM${i}`, size: 1 }));
  const lost = { sent: 0, failed: 1, errors: ['/media/cd/IM0: Nicht gesendet: keine Antwort von h:104'], peerLost: true };
  const first = standIns({ dicom_send: () => lost });
  const { results } = await importFiles(first.fns, files, { portal: true, local: false, dicom: true });
  expect(results.map((r) => [r.name, r.pacsLost, r.prepared])).toEqual([
    ['IM0', true, true],
    ['IM1', true, undefined],
    ['IM2', true, undefined],
  ]);

  const again = standIns({});
  const retried = await runMediaImport({
    settings,
    plan: { portal: true, local: false, dicom: true },
    scanned: '/media/cd',
    studies: files.map((f) => ({ files: [f] })),
    onSendEntry: () => {},
    calls: again.fns,
    jobId: 'media-2',
    signal: new AbortController().signal,
    prepared: new Set(results.filter((r) => r.prepared).map((r) => r.path)),
  });
  expect(retried.every((r) => r.ok)).toBe(true);
  expect(again.calls.filter((c) => c.command === 'upload').map((c) => c.args.name)).toEqual(['IM1', 'IM2']);
  expect(again.calls.filter((c) => c.command === 'dicom_send').length).toBe(3);
});

// Settings written on Windows, read where the native side runs: on Windows a
// drive letter or UNC path keeps "\\" below it; on Linux, where "\\" is part of
// a name, "/" joins as it always did.
test.each([
  ['Win32', ['D:\\Daten\\import\\DICOM\\A', '\\\\nas\\history\\import\\DICOM\\A'], '\\'],
  ['Linux x86_64', ['D:\\Daten/import/DICOM/A', '\\\\nas\\history/import/DICOM/A'], '/'],
])('a Windows medium and folders on %s', async (platform, [copied, moved], separator) => {
  vi.resetModules();
  vi.stubGlobal('navigator', { platform });
  try {
    const { runMediaImport: run } = await import('./importMedia');
    const { calls, fns, folders } = standIns({ make_import_dir: (a) => `${a.parent}${separator}import` });
    const results = await run({
      settings: { ...settings, downloadDir: 'D:\\Daten', historyDir: '\\\\nas\\history' },
      plan: { portal: false, local: true, dicom: true },
      scanned: 'E:\\',
      studies: [{ files: [{ ...unknownFacts, path: 'E:\\DICOM\\A\\IM1', name: 'IM1', size: 1 }] }],
      onSendEntry: () => {},
      calls: fns,
      jobId: 'media-1',
      signal: new AbortController().signal,
    });
    expect(results).toEqual([{ name: 'IM1', path: 'E:\\DICOM\\A\\IM1', ok: true, moved: true }]);
    expect(calls.filter((c) => c.args.destDir).map((c) => [c.command, c.args.destDir])).toEqual([
      ['copy_file_to_dir', copied],
      ['move_files_to_dir', moved],
    ]);
    // The drive's letter names the import.
    expect(folders).toEqual([
      ['D:\\Daten', 'E'],
      ['\\\\nas\\history', 'E'],
    ]);
  } finally {
    vi.unstubAllGlobals();
    vi.resetModules();
  }
});

describe('a cancel at each step', () => {
  const files: ScanEntry[] = [
    { ...unknownFacts, path: '/media/cd/IM1', name: 'IM1', size: 1 },
    { ...unknownFacts, path: '/media/cd/IM2', name: 'IM2', size: 1 },
  ];
  const notBegun = { name: 'IM2', path: '/media/cd/IM2', ok: false, reason: 'Import abgebrochen' };

  // name, plan, the answers (given `cancel`, which presses "Abbrechen" at that moment); then the calls
  // made as [command, job], the send-log entries as [sent, failed] and the first file's result as [ok, reason, moved].
  test.each<[string, ImportPlan, (cancel: () => void) => Partial<Record<string, Answer>>, (string | undefined)[][], number[][], [boolean, string?, boolean?]]>([
    ['during the copy', { portal: false, local: true, dicom: true }, (cancel) => ({ copy_file_to_dir: () => (cancel(), '/downloads/IM1') }),
      [['copy_file_to_dir', undefined]], [], [false, 'Import abgebrochen']],
    ['during the upload', { portal: true, local: false, dicom: true }, (cancel) => ({
      upload: () => {
        cancel();
        throw new DOMException('signal is aborted without reason', 'AbortError');
      },
    }), [['read_file', undefined], ['upload', 'signal']], [], [false, 'Import abgebrochen']],
    // The file in flight is sent all the same: it counts, is logged and goes
    // to the history (the move carries no job, so the cancel does not stop it).
    ['during the send', { portal: false, local: false, dicom: true }, (cancel) => ({
      dicom_send: () => (cancel(), { sent: 1, failed: 0, errors: [] }),
    }), [['dicom_send', 'media-1'], ['move_files_to_dir', undefined]], [[1, 0]], [true, undefined, true]],
    ['a send refused because its job was cancelled', { portal: false, local: false, dicom: true }, (cancel) => ({
      dicom_send: () => {
        cancel();
        throw new BridgeError('abgebrochen', 'cancelled');
      },
    }), [['dicom_send', 'media-1']], [], [false, 'DICOM-Versand fehlgeschlagen: abgebrochen']],
  ])('%s', async (_name, plan, answersFor, made, entries, first) => {
    const controller = new AbortController();
    const { calls, fns } = standIns(answersFor(() => controller.abort()));
    const { results, log } = await importFiles(fns, files, plan, {}, controller);
    expect(calls.map((c) => [c.command, c.job])).toEqual(made);
    expect(log.map((e) => [e.sent, e.failed])).toEqual(entries);
    expect(results).toEqual([
      { name: 'IM1', path: '/media/cd/IM1', ok: first[0], ...(first[1] !== undefined ? { reason: first[1] } : {}), ...(first[2] ? { moved: true } : {}) },
      notBegun,
    ]);
    // Nothing that was not sent was to go to the history.
    expect(movesOf(calls).map(([src]) => src)).toEqual(first[0] && plan.dicom ? ['/media/cd/IM1'] : []);
  });

  // Only the command's cancelled code says that the send was cancelled, not the cancel the page saw.
  test('a send that failed on its own while the import was cancelled is logged and counts the node as lost', async () => {
    const controller = new AbortController();
    const { fns } = standIns({
      dicom_send: () => {
        controller.abort();
        throw 'Verbindung zu h:104 fehlgeschlagen: Connection refused';
      },
    });
    const { results, log } = await importFiles(fns, files, { portal: false, local: false, dicom: true }, {}, controller);
    expect(log.map((e) => [e.sent, e.failed, e.errors])).toEqual([[0, 1, ['Verbindung zu h:104 fehlgeschlagen: Connection refused']]]);
    expect(results[0]).toMatchObject({ ok: false, pacsLost: true });
  });
});

describe('one folder per import', () => {
  // Two media with the same layout: DICOM/IM1 on both.
  const first: ScanEntry[] = [{ ...unknownFacts, path: '/media/cd/DICOM/IM1', name: 'IM1', size: 1 }];

  test('each import places its files below a folder of its own, made once per folder it uses', async () => {
    const made: string[] = [];
    let count = 0;
    const { calls, fns, folders } = standIns({
      make_import_dir: (a) => {
        const dir = `${a.parent}/import-${++count}`;
        made.push(dir);
        return dir;
      },
      dicom_send: (a) => ({ sent: String((a.files as string[])[0]).includes('IM2') ? 0 : 1, failed: 0, errors: [] }),
    });
    const plan = { portal: false, local: true, dicom: true };
    await importFiles(fns, [...first, { ...unknownFacts, path: '/media/cd/DICOM/IM2', name: 'IM2', size: 1 }], plan);
    await importFiles(fns, first, plan);
    expect(folders).toEqual([
      ['/downloads', 'cd'],
      ['/history', 'cd'],
      ['/errors', 'cd'],
      ['/downloads', 'cd'],
      ['/history', 'cd'],
    ]);
    const src = (c: Call) => c.args.src ?? (c.args.files as string[]).join();
    expect(calls.filter((c) => c.args.destDir).map((c) => [c.command, src(c), c.args.destDir])).toEqual([
      ['copy_file_to_dir', '/media/cd/DICOM/IM1', '/downloads/import-1/DICOM'],
      ['move_files_to_dir', '/media/cd/DICOM/IM1', '/history/import-2/DICOM'],
      ['copy_file_to_dir', '/media/cd/DICOM/IM2', '/downloads/import-1/DICOM'],
      ['move_files_to_dir', '/media/cd/DICOM/IM2', '/errors/import-3/DICOM'],
      ['copy_file_to_dir', '/media/cd/DICOM/IM1', '/downloads/import-4/DICOM'],
      ['move_files_to_dir', '/media/cd/DICOM/IM1', '/history/import-5/DICOM'],
    ]);
  });

  // The move carries no job: a cancel of the import does not keep a sent file from the history.
  test('a move names the scanned folder, so a file a link leads to from elsewhere is copied, not moved', async () => {
    const { calls, fns } = standIns({});
    await importFiles(fns, first, { portal: false, local: false, dicom: true });
    expect(calls.filter((c) => c.command === 'move_files_to_dir').map((c) => [c.args, c.job])).toEqual([
      [{ files: ['/media/cd/DICOM/IM1'], destDir: '/history/import/DICOM', within: '/media/cd' }, undefined],
    ]);
  });

  test('an import folder that cannot be made fails the file with its reason', async () => {
    const { calls, fns } = standIns({
      make_import_dir: () => {
        throw 'Importordner in /downloads konnte nicht angelegt werden: Permission denied (os error 13)';
      },
    });
    const { results } = await importFiles(fns, first, { portal: false, local: true, dicom: false });
    expect(results.map((r) => [r.ok, r.reason])).toEqual([
      [false, 'Kopieren fehlgeschlagen: Importordner in /downloads konnte nicht angelegt werden: Permission denied (os error 13)'],
    ]);
    expect(calls).toEqual([]);
  });
});

describe('a study goes out in one send', () => {
  const file = (n: number): ScanEntry => ({ ...unknownFacts, path: `/media/cd/DICOM/S1/IM${n}`, name: `IM${n}`, size: 1 });
  const files = [file(1), file(2), file(3)];
  const details = {
    patientName: 'MÜLLER^JÖRG',
    patientId: '4711',
    studyDate: '20240131',
    studyDescription: 'CT Thorax',
    studyInstanceUid: '1.2.3',
  };
  const dicom = { portal: false, local: false, dicom: true };

  async function importStudy(answers: Partial<Record<string, Answer>>, controller = new AbortController(), plan: ImportPlan = dicom) {
    const { calls, fns } = standIns(answers);
    const log: SendEntryInput[] = [];
    const batches: number[] = [];
    const results = await runMediaImport({
      settings,
      plan,
      scanned: '/media/cd',
      studies: [{ files, details }, { files: [{ ...unknownFacts, path: '/media/cd/X', name: 'X', size: 1 }] }],
      onSendEntry: (e) => log.push(e),
      calls: fns,
      jobId: 'media-1',
      signal: controller.signal,
      onResults: (r) => batches.push(r.length),
    });
    const moves = movesOf(calls).map(([src, dir]) => [src, dir.split('/')[1]]);
    const moveCalls = calls.filter((c) => c.command === 'move_files_to_dir').map((c) => [c.args.destDir, (c.args.files as string[]).length]);
    const sends = calls.filter((c) => c.command === 'dicom_send').map((c) => c.args.files);
    return { results, log, moves, moveCalls, sends, batches };
  }

  // name, the send's answer for the study; then each file's [ok, reason], where each went, and the log's [sent, failed].
  test.each<[string, Answer, [boolean, string?][], (string | undefined)[], [number, number]]>([
    ['all sent', () => ({ sent: 3, failed: 0, errors: [] }), [[true], [true], [true]], ['history', 'history', 'history'], [3, 0]],
    ['one refused', () => ({ sent: 2, failed: 1, errors: ['/media/cd/DICOM/S1/IM2: Status A700H'] }),
      [[true], [false, 'DICOM-Versand fehlgeschlagen: Status A700H'], [true]], ['history', 'errors', 'history'], [2, 1]],
    // Counts the errors do not account for: no file is taken for sent, none is moved.
    ['counts that name no file', () => ({ sent: 2, failed: 1, errors: ['Verbindung verloren'] }),
      Array(3).fill([false, 'DICOM-Versand fehlgeschlagen: Ergebnis nicht eindeutig (2 von 3 gesendet)']), [], [2, 1]],
    ['nothing sent, one reason for all', () => ({ sent: 0, failed: 3, errors: ['Keine Presentation Context ausgehandelt'] }),
      Array(3).fill([false, 'DICOM-Versand fehlgeschlagen: Keine Presentation Context ausgehandelt']), ['errors', 'errors', 'errors'], [0, 3]],
  ])('%s', async (_name, answer, expected, movedTo, counts) => {
    const { results, log, moves, sends } = await importStudy({
      dicom_send: (a) => ((a.files as string[]).length === 3 ? answer(a) : { sent: 1, failed: 0, errors: [] }),
    });
    expect(sends).toEqual([files.map((f) => f.path), ['/media/cd/X']]);
    expect(results.slice(0, 3).map((r) => (r.reason === undefined ? [r.ok] : [r.ok, r.reason]))).toEqual(expected);
    // Each file's folder, in the study's order.
    expect(files.flatMap((f) => moves.filter(([src]) => src === f.path).map(([, to]) => to))).toEqual(movedTo);
    expect(results.slice(0, 3).map((r) => r.moved ?? false)).toEqual(expected.map((_, i) => movedTo[i] !== undefined));
    // One entry for the study, named by patient and study; one for the file without a study.
    expect(log[0]).toEqual({
      sent: counts[0],
      failed: counts[1],
      errors: expect.any(Array),
      target: 'PACS@h:11112',
      kind: 'media',
      source: '/media/cd',
      patientName: 'MÜLLER, JÖRG',
      patientId: '4711',
      studyDate: '31.01.2024',
      studyDescription: 'CT Thorax',
      studyInstanceUid: '1.2.3',
      fileName: null,
    });
    expect(log.map((e) => e.fileName)).toEqual([null, 'X']);
  });

  // The node lost during a study's send: what it did not take stays on the
  // medium to be tried again, and the studies after it fail at once.
  test.each<[string, Answer, [boolean, string, boolean?][], string[], [number, number]]>([
    ['the send could not start', () => {
      throw 'Verbindung zu 127.0.0.1:11112 fehlgeschlagen: Connection refused';
    }, Array(3).fill([false, 'DICOM-Versand fehlgeschlagen: Verbindung zu 127.0.0.1:11112 fehlgeschlagen: Connection refused', true]), [], [0, 3]],
    ['no answer after the first file', () => ({
      sent: 1,
      failed: 2,
      errors: ['/media/cd/DICOM/S1/IM2: Antwort fehlgeschlagen: read timed out', '/media/cd/DICOM/S1/IM3: Nicht gesendet: keine Antwort von h:11112'],
      peerLost: true,
    }), [
      [true, ''],
      [false, 'DICOM-Versand fehlgeschlagen: Antwort fehlgeschlagen: read timed out', true],
      [false, 'DICOM-Versand fehlgeschlagen: Nicht gesendet: keine Antwort von h:11112', true],
    ], ['history'], [1, 2]],
  ])('a DICOM node lost in a study: %s', async (_name, answer, expected, movedTo, counts) => {
    const { results, log, moves, sends, batches } = await importStudy({ dicom_send: answer });
    // The study after it: neither sent nor logged.
    expect(sends).toEqual([files.map((f) => f.path)]);
    expect(results.map((r) => [r.ok, r.reason ?? '', ...(r.pacsLost ? [true] : [])])).toEqual([
      ...expected,
      [false, 'PACS antwortet nicht — Import angehalten', true],
    ]);
    expect(moves.map(([, to]) => to)).toEqual(movedTo);
    expect(log.map((e) => [e.sent, e.failed])).toEqual([counts]);
    expect(batches).toEqual([3, 1]);
  });

  test('a cancel during the send keeps every unsent file on the medium; the sent one goes to the history; later studies come at once', async () => {
    const controller = new AbortController();
    const { results, log, moves, batches } = await importStudy({
      dicom_send: () => {
        controller.abort();
        return { sent: 1, failed: 2, errors: ['/media/cd/DICOM/S1/IM2: Nicht gesendet: abgebrochen', '/media/cd/DICOM/S1/IM3: Nicht gesendet: abgebrochen'] };
      },
    }, controller);
    expect(results.map((r) => [r.name, r.ok, r.reason])).toEqual([
      ['IM1', true, undefined],
      ['IM2', false, 'DICOM-Versand fehlgeschlagen: Nicht gesendet: abgebrochen'],
      ['IM3', false, 'DICOM-Versand fehlgeschlagen: Nicht gesendet: abgebrochen'],
      ['X', false, 'Import abgebrochen'],
    ]);
    expect(moves).toEqual([['/media/cd/DICOM/S1/IM1', 'history']]);
    expect(results.filter((r) => r.moved).map((r) => r.name)).toEqual(['IM1']);
    expect(log.map((e) => [e.sent, e.failed])).toEqual([[1, 2]]);
    expect(batches).toEqual([3, 1]);
  });

  test('a study is moved in one call per folder, and each file by its own outcome', async () => {
    const controller = new AbortController();
    const { results, moveCalls } = await importStudy({
      dicom_send: (a) =>
        (a.files as string[]).length === 3 ? { sent: 2, failed: 1, errors: ['/media/cd/DICOM/S1/IM3: Status A700H'] } : { sent: 1, failed: 0, errors: [] },
      // The history's call places the first file and not the second; the
      // error folder's call fails as a whole.
      move_files_to_dir: (a) => {
        if ((a.destDir as string).startsWith('/errors')) throw 'Permission denied (os error 13)';
        return [
          { path: `${a.destDir}/IM1`, error: null },
          { path: null, error: 'Nicht verschoben: Platte voll' },
        ];
      },
    }, controller);
    expect(moveCalls).toEqual([
      ['/history/import/DICOM/S1', 2],
      ['/errors/import/DICOM/S1', 1],
      ['/history/import', 1],
    ]);
    expect(results.map((r) => [r.name, r.ok, r.reason, r.moved ?? false])).toEqual([
      ['IM1', true, undefined, true],
      ['IM2', true, undefined, false],
      ['IM3', false, 'DICOM-Versand fehlgeschlagen: Status A700H', false],
      ['X', true, undefined, true],
    ]);
  });

  test('a file the batch could not place stays, the others are moved', async () => {
    const { results } = await importStudy({
      move_files_to_dir: (a) =>
        (a.files as string[]).map((f) => (f.endsWith('IM2') ? { path: null, error: 'Permission denied (os error 13)' } : { path: `${a.destDir}/x`, error: null })),
    });
    expect(results.map((r) => [r.name, r.ok, r.moved ?? false])).toEqual([
      ['IM1', true, true],
      ['IM2', true, false],
      ['IM3', true, true],
      ['X', true, true],
    ]);
  });

  test('with an upload first, a file the upload could not take is not sent', async () => {
    const { results, sends } = await importStudy(
      { read_file: (a) => { if (String(a.path).endsWith('IM2')) throw 'Datei fehlt'; return new Uint8Array(); } },
      new AbortController(),
      { portal: true, local: false, dicom: true },
    );
    expect(sends[0]).toEqual(['/media/cd/DICOM/S1/IM1', '/media/cd/DICOM/S1/IM3']);
    expect(results.map((r) => r.ok)).toEqual([true, false, true, true]);
  });
});

test('without a send each result is heard once, as each file ends; a cancel ends the rest at once', async () => {
  const controller = new AbortController();
  const files = Array.from({ length: 5 }, (_, i) => ({ ...unknownFacts, path: `/media/cd/IM${i}`, name: `IM${i}`, size: 1 }));
  const { fns } = standIns({ copy_file_to_dir: (a) => (String(a.src).endsWith('IM1') && controller.abort(), 'x') });
  const heard: string[][] = [];
  const announced: string[] = [];
  await runMediaImport({
    settings,
    plan: { portal: false, local: true, dicom: false },
    scanned: '/media/cd',
    studies: [{ files: files.slice(0, 3) }, { files: files.slice(3) }],
    onSendEntry: () => {},
    calls: fns,
    jobId: 'media-1',
    signal: controller.signal,
    onFile: (_done, next) => announced.push(next.name),
    onResults: (batch) => heard.push(batch.map((r) => `${r.name}:${r.ok ? 'ok' : r.reason}`)),
  });
  expect(announced).toEqual(['IM0', 'IM1']);
  expect(heard).toEqual([['IM0:ok'], ['IM1:ok'], ['IM2:Import abgebrochen'], ['IM3:Import abgebrochen', 'IM4:Import abgebrochen']]);
});
