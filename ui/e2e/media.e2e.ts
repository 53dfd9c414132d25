// The media tab by patient and study, end to end: the page in Chromium, the
// development server, a medium written by pydicom, storescp as the PACS.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from 'vitest';
import { DevServer, launchBrowser, openPage, programPath, startStoreScp } from './support';

let browser: Browser;
let server: DevServer;
let page: Page | undefined;
let pacs: { port: number; stop: () => void } | undefined;
let work: string;

beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser.close();
});
beforeEach(async () => {
  server = new DevServer();
  await server.start();
  work = mkdtempSync(join(tmpdir(), 'qz-media-'));
});
afterEach(async () => {
  await page?.close();
  page = undefined;
  pacs?.stop();
  pacs = undefined;
  server.stop();
});

interface Study {
  patient: string;
  id: string;
  birth?: string;
  date: string;
  description: string;
  modality: string;
  series: number[];
  split?: boolean;
}

/** Writes the medium with pydicom; each study's UID and the SOP Instance UIDs of its images. */
function makeMedium(root: string, studies: Study[], dicomdir = false): { studyInstanceUid: string; sopInstanceUids: string[] }[] {
  const script = join(__dirname, 'fixtures', 'make_medium.py');
  const args = [script, root, JSON.stringify(studies), ...(dicomdir ? ['--dicomdir'] : [])];
  return JSON.parse(execFileSync('/usr/bin/python3', args, { encoding: 'utf8' }));
}

/** The SOP Instance UIDs storescp stored (it names each file after its modality and UID). */
function received(folder: string): string[] {
  return readdirSync(folder)
    .map((f) => f.replace(/^[A-Z]{2}\./, ''))
    .sort();
}

function configure(config: Record<string, unknown>) {
  const named = Object.fromEntries(
    Object.entries(config).map(([key, value]) => [key, key.endsWith('Dir') && typeof value === 'string' ? programPath(value) : value]),
  );
  mkdirSync(dirname(server.configFile), { recursive: true });
  writeFileSync(server.configFile, JSON.stringify(named));
}

const THREE_STUDIES: Study[] = [
  { patient: 'MUSTER^ERIKA', id: 'P1', birth: '19640812', date: '20240131', description: 'CT Thorax', modality: 'CT', series: [3, 2], split: true },
  { patient: 'MUSTER^ERIKA', id: 'P1', birth: '19640812', date: '20240207', description: 'MR Knie', modality: 'MR', series: [4] },
  { patient: 'ROE^JOHN', id: 'P2', birth: '19500101', date: '20230102', description: 'Rö Hand', modality: 'CR', series: [2] },
];

test('a 3-study medium: tick one study, exactly its images reach the PACS, one send-log entry', async () => {
  const medium = join(work, 'cd');
  const made = makeMedium(medium, THREE_STUDIES);
  mkdirSync(join(work, 'pacs'));
  pacs = await startStoreScp(join(work, 'pacs'));
  configure({ importMode: 'dicom', dicomAet: 'STORESCP', dicomHost: '127.0.0.1', dicomPort: pacs.port, historyDir: join(work, 'history') });

  page = await openPage(browser, server);
  await page.getByRole('tab', { name: '💿 CD / USB' }).click();
  await page.getByLabel('Pfad').fill(programPath(medium));
  await page.getByRole('button', { name: 'Scannen' }).click();
  await page.getByText('11 DICOM-Datei(en) gefunden').waitFor();

  // Patients apart, the warning line, each study with its facts.
  await page.getByText('MUSTER, ERIKA · geb. 12.08.1964 · ID P1').waitFor();
  await page.getByText('ROE, JOHN · geb. 01.01.1950 · ID P2').waitFor();
  await page.getByText(/Bilder von 2 Patienten/).waitFor();
  await page.getByText('CT · 2 Serie(n) · 5 Bild(er)', { exact: false }).waitFor();

  // Only the MR study: untick the other two.
  await page.getByRole('checkbox', { name: 'Studie 31.01.2024 · CT Thorax' }).uncheck();
  await page.getByRole('checkbox', { name: 'Studie 02.01.2023 · Rö Hand' }).uncheck();
  await page.getByRole('button', { name: '4 Datei(en) importieren' }).click();
  await page.getByText('4/4 erfolgreich hochgeladen').waitFor();

  expect(received(join(work, 'pacs'))).toEqual([...made[1].sopInstanceUids].sort());
  const lines = readFileSync(server.sendLogFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  expect(lines).toEqual([
    expect.objectContaining({
      sent: 4,
      failed: 0,
      kind: 'media',
      patientName: 'MUSTER, ERIKA',
      patientId: 'P1',
      studyDate: '07.02.2024',
      studyDescription: 'MR Knie',
      studyInstanceUid: made[1].studyInstanceUid,
      source: programPath(medium),
    }),
  ]);

  // The sent files left the medium: they cannot be ticked or imported again.
  const study = page.getByRole('checkbox', { name: 'Studie 07.02.2024 · MR Knie' });
  expect(await study.isDisabled()).toBe(true);
  await page.getByRole('checkbox', { name: 'Studie 31.01.2024 · CT Thorax' }).check();
  await page.getByRole('button', { name: '5 Datei(en) importieren' }).waitFor();

  // Each file says what happened to it.
  await page.getByRole('button', { name: 'Serien zeigen' }).nth(1).click();
  await page.getByRole('button', { name: 'Dateien zeigen' }).first().click();
  expect(await page.locator('.tree-file .chip-ok').allTextContents()).toEqual(Array(4).fill('gesendet'));

  // The send log finds the study by patient and date.
  await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
  await page.getByLabel('Sendeprotokoll durchsuchen').fill('erika 07.02.2024');
  await expect.poll(() => page!.locator('.send-entry').count()).toBe(1);
  await page.getByLabel('Sendeprotokoll durchsuchen').fill('ROE, JOHN');
  await page.getByText('Keine Einträge zu dieser Suche.').waitFor();
});

test('a medium with a DICOMDIR groups the same way; files without a study are "unbekannt"', async () => {
  const medium = join(work, 'cd');
  makeMedium(join(work, 'src'), THREE_STUDIES.slice(0, 2), true);
  execFileSync('cp', ['-r', join(work, 'src', 'cd'), medium]);
  execFileSync('/bin/sh', ['-c', 'head -c 200 /dev/zero > "$0/README.dcm"; printf DICM | dd of="$0/README.dcm" bs=1 seek=128 conv=notrunc 2>/dev/null', medium]);
  configure({ importMode: 'local', downloadDir: join(work, 'dl') });
  page = await openPage(browser, server);
  await page.getByRole('tab', { name: '💿 CD / USB' }).click();
  await page.getByLabel('Pfad').fill(programPath(medium));
  await page.getByRole('button', { name: 'Scannen' }).click();
  // 9 images, the DICOMDIR and the file without a header.
  await page.getByText('11 DICOM-Datei(en) gefunden').waitFor();
  const rows = await page.locator('.tree-patient, .tree-study .study-name').allTextContents();
  // The files' headers are what the list shows (the DICOMDIR's patient record names no birth date).
  expect(rows).toEqual(['👤 MUSTER, ERIKA · geb. 12.08.1964 · ID P1', '31.01.2024 · CT Thorax', '07.02.2024 · MR Knie', '👤 unbekannt', 'unbekannt']);
  expect(await page.getByText(/Bilder von \d+ Patienten/).count()).toBe(0);
  // Copied study by study: every file is still there and says so.
  await page.getByRole('button', { name: '11 Datei(en) importieren' }).click();
  await page.getByText('11/11 erfolgreich hochgeladen').waitFor();
  expect(existsSync(join(work, 'dl'))).toBe(true);
  // Imported files are unticked; they stay on the medium and can be ticked again.
  await page.getByRole('button', { name: '0 Datei(en) importieren' }).waitFor();
});
