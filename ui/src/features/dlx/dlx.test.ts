import { describe, expect, test } from 'vitest';
import { convertTfaAnswer, endpointOf, isImportable, questionText, studyLabel, unquote } from './dlx';
import { planImport, sendTarget } from '../../lib/importPlan';

describe('endpointOf', () => {
  test.each([
    ['https://src/l/1', 'https://src.example/DLX/v2/Token/XYZ', undefined, { base: 'https://src.example/DLX/v2', token: 'XYZ' }],
    ['https://src/l/1', 'https://src.example/dlx/v1/token/ABC/', undefined, { base: 'https://src.example/dlx/v1', token: 'ABC' }],
    ['https://src/share/TOK/', 'https://src/share/TOK/', { apiInfo: [{ apiBasePath: 'http://api.src/dlx/v1/' }] }, { base: 'https://api.src/dlx/v1', token: 'TOK' }],
    ['http://src/share/TOK', 'http://src/share/TOK', { apiInfo: [{ apiBasePath: 'http://api.src/dlx/v1' }] }, { base: 'http://api.src/dlx/v1', token: 'TOK' }],
    ['https://src/share/TOK', 'https://src/share/TOK', { apiInfo: [] }, null],
    ['https://src/share/TOK', 'https://src/other', undefined, null],
  ])('%s → %s', (link, finalUrl, answer, expected) => {
    expect(endpointOf(link, finalUrl, answer)).toEqual(expected);
  });
});

test('questionText takes German, then the first text, then the id', () => {
  const q = { questionId: 'q1', question: [{ language: 'en', text: 'Birth date?' }, { language: 'de', text: 'Geburtsdatum?' }] };
  expect(questionText(q)).toBe('Geburtsdatum?');
  expect(questionText({ ...q, question: [q.question[0]] })).toBe('Birth date?');
  expect(questionText({ questionId: 'q1' })).toBe('q1');
});

test.each([
  ['2024-01-31', 'DATE', '20240131'],
  [' 2024-01-31 ', 'DATE', '20240131'],
  ['31.01.2024', 'DATE', '31.01.2024'],
  [' geheim ', 'TEXT', ' geheim '],
  [' geheim ', undefined, ' geheim '],
])('convertTfaAnswer(%j, %s) = %j', (answer, format, sent) => {
  expect(convertTfaAnswer(answer, format)).toBe(sent);
});

test('unquote removes one quotation mark at each end only', () => {
  expect(unquote('"abc"')).toBe('abc');
  expect(unquote(' "abc" ')).toBe(' "abc" ');
  expect(unquote('""x""')).toBe('"x"');
});

test.each([
  [{ id: '1' }, true],
  [{ id: '1', mimeType: 'application/ZIP' }, true],
  [{ id: '1', mimeType: 'application/dicom' }, true],
  [{ id: '1', mimeType: 'application/octet-stream' }, true],
  [{ id: '1', mimeType: 'application/pdf' }, false],
])('isImportable(%j) = %s', (item, ok) => {
  expect(isImportable(item)).toBe(ok);
});

test('studyLabel joins the non-empty parts', () => {
  expect(studyLabel({ id: '7', patientsName: 'DOE^JOHN', date: '20240131', modalities: 'CT', description: 'Thorax' }, '7')).toBe(
    'DOE, JOHN · 31.01.2024 · CT · Thorax',
  );
  expect(studyLabel({ id: '7', studyInstanceUID: '1.2.3' }, '7')).toBe('1.2.3');
  expect(studyLabel({ id: '7' }, '7')).toBe('7');
});

describe('planImport', () => {
  const connected = { backendUrl: 'http://p', backendToken: 't' };
  const node = { dicomAet: 'PACS', dicomHost: 'h' };
  test.each([
    [{ importMode: 'portal', ...connected }, { portal: true, local: false, dicom: false }],
    [{ importMode: 'portal_local', downloadDir: '/d' }, { portal: false, local: true, dicom: false }],
    [{ importMode: 'portal_dicom', ...connected }, { portal: true, local: false, dicom: false }],
    [{ importMode: 'dicom', ...node }, { portal: false, local: false, dicom: true }],
    [{ importMode: 'local' }, { message: 'Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen.' }],
    [{ importMode: 'dicom' }, { message: 'Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen.' }],
    [{}, { message: 'Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen.' }],
  ])('%j', (settings, plan) => {
    expect(planImport(settings)).toEqual(plan);
  });

  test('the send-log target falls back to port 104', () => {
    expect(sendTarget({ ...node, dicomPort: 0 })).toBe('PACS@h:104');
    expect(sendTarget({ ...node, dicomPort: 4242 })).toBe('PACS@h:4242');
  });
});

test('relativeFolders keeps the folders below the scanned folder', async () => {
  const { relativeFolders, targetFolder } = await import('../media/MediaTab');
  expect(relativeFolders('/media/cd', '/media/cd/DICOM/A/IM1')).toEqual(['DICOM', 'A']);
  expect(relativeFolders('/media/cd/', '/media/cd/IM1')).toEqual([]);
  expect(relativeFolders('/other', '/media/cd/IM1')).toEqual([]);
  expect(relativeFolders('E:\\', 'E:\\DICOM\\IM1')).toEqual(['DICOM']);
  expect(targetFolder('/data/history', '/media/cd', '/media/cd/DICOM/A/IM1')).toBe('/data/history/DICOM/A');
  expect(targetFolder('/data/history', '/media/cd', '/media/cd/IM1')).toBe('/data/history');
  // A folder name that no file system should see as it is becomes one safe name.
  expect(targetFolder('/data/history', '/media/cd', '/media/cd/CON/IM1')).toMatch(/^\/data\/history\/h-[0-9a-f]{32}$/);
});
