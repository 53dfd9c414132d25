// The DLX import and the media import, end to end: the page in Chromium,
// the development server, stand-ins for the source portal and the practice
// portal, and storescp as the PACS.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { PracticePortal, SourcePortal } from './standins';
import { DevServer, launchBrowser, openPage, startStoreScp } from './support';

const PYDICOM = '/usr/lib/python3/dist-packages/pydicom/data/test_files';

let browser: Browser;
let server: DevServer;
let page: Page;
let source: SourcePortal;
let portal: PracticePortal;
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
  source = await new SourcePortal().start();
  portal = await new PracticePortal().start();
  work = mkdtempSync(join(tmpdir(), 'qz-import-'));
});
afterEach(async () => {
  await page?.close();
  pacs?.stop();
  pacs = undefined;
  await source.stop();
  await portal.stop();
  server.stop();
});

function configure(config: Record<string, unknown>) {
  mkdirSync(dirname(server.configFile), { recursive: true });
  writeFileSync(server.configFile, JSON.stringify(config));
}

const dir = (name: string) => join(work, name);
const list = (name: string) => (existsSync(dir(name)) ? readdirSync(dir(name)) : []);

async function startWizard(link: string) {
  page = await openPage(browser, server);
  await page.locator('#dlxUrl').fill(link);
  await page.getByRole('button', { name: 'Verbinden' }).click();
}

async function answerQuestions(birth = '1970-01-01', pin = '4711') {
  await page.getByLabel('Geburtsdatum des Patienten').fill(birth);
  await page.getByLabel('PIN aus dem Begleitschreiben').fill(pin);
  await page.getByRole('button', { name: 'Verifizieren' }).click();
}

async function importSelected(count: number) {
  await page.getByRole('button', { name: `${count} Studie(n) importieren` }).click();
  await page.getByRole('button', { name: 'Weiteren Import starten' }).waitFor({ timeout: 60_000 });
}

describe('DLX import', () => {
  test('local mode: questions, list, downloads into the download folder', async () => {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    await startWizard(source.link('ask'));
    await answerQuestions();
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    expect(await page.getByText('Nicht importierbar (application/pdf) – nur DICOM-Daten können importiert werden.').count()).toBe(1);
    expect(await page.getByText('DOE, JANE').count()).toBe(2);
    // A source portal's texts stay text.
    expect(await page.getByText('<b>BOLD</b>, <img src=x>').count()).toBe(1);
    expect(await page.getByText('Nicht importierbar (text/<i>html</i>)', { exact: false }).count()).toBe(1);
    expect(await page.locator('.study-row b, .study-row img, .study-row i, .study-row script').count()).toBe(0);
    expect(await page.getByText('Modus: Lokal speichern').count()).toBe(1);
    // Untick the letter: two studies remain.
    await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
    await importSelected(2);
    expect(await page.getByText('✔ 2 von 2 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(1);
    expect(list('downloads').sort()).toEqual(['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip']);
  });

  test('the progress names the study and the megabytes received', async () => {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    await startWizard(source.link('slow'));
    await answerQuestions();
    await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
    await page.locator('.study-row', { hasText: 'ROE' }).getByRole('checkbox').uncheck();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    await page.getByText('Importiere … 0/1').waitFor();
    await page.getByText(/^DOE, JANE · 31\.01\.2024 · CT\/MR · Befund-CD — \d+\.\d MB empfangen$/).waitFor();
    await page.getByRole('button', { name: 'Weiteren Import starten' }).waitFor();
    expect(list('downloads')).toEqual(['dlx-1.2.826.0.1.1.zip']);
  });

  test('DICOM mode: unpacked, sent to the PACS, moved to history, logged', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    configure({
      importMode: 'dicom',
      dicomAet: 'STORESCP',
      dicomHost: '127.0.0.1',
      dicomPort: pacs.port,
      tmpDir: dir('tmp'),
      historyDir: dir('history'),
      errorDir: dir('errors'),
    });
    await startWizard(source.link('open'));
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    await importSelected(3);
    expect(await page.getByText('✔ 3 von 3 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(1);
    expect(list('history').sort()).toEqual(['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip']);
    expect(list('errors')).toEqual(['dlx-1.2.826.0.1.3.zip']);
    // The unpacked studies are cleaned up once sent; the ZIPs keep them.
    for (const id of ['st-media', 'st-files']) {
      expect(readdirSync(join(dir('tmp'), 'dlx-tmp', id), { recursive: true }).filter((f) => !String(f).includes('/'))).toEqual([]);
    }
    expect(list('pacs').length).toBeGreaterThan(20);

    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    const entries = page.locator('.send-entry');
    expect(await entries.count()).toBe(3);
    // Newest first: the letter without DICOM files, then the loose files, then the medium.
    expect(await entries.nth(0).textContent()).toContain('Keine DICOM-Dateien im ZIP-Container gefunden');
    expect(await entries.nth(0).textContent()).toContain('0 gesendet1 fehlgeschlagen');
    expect(await entries.nth(1).textContent()).toContain('2 gesendet');
    expect(await entries.nth(0).textContent()).toContain(`STORESCP@127.0.0.1:${pacs.port}`);
  });

  test('portal mode: the portal gets the job and fetches the studies itself', async () => {
    configure({ importMode: 'portal', backendUrl: portal.url, backendToken: portal.token });
    await startWizard(`${source.url}/share/ask`);
    await answerQuestions();
    await importSelected(3);
    expect(await page.getByText(/Import ins Portal gestartet/).count()).toBe(1);
    expect(await page.getByText(/Studie\(n\) heruntergeladen/).count()).toBe(0);
    expect(portal.jobs).toEqual([
      {
        baseUrl: `${source.url}/dlx/v1`,
        jwt: 'ACCESS-ask',
        studies: [
          { id: 'st-media', label: 'DOE, JANE · 31.01.2024 · CT/MR · Befund-CD' },
          { id: 'st-files', label: 'ROE, RICHARD · 24.12.2023 · CT · 1.2.826.0.1.2' },
          { id: 'st-empty', label: 'NOBODY · Nur ein Brief' },
        ],
      },
    ]);
    expect(source.downloads).toEqual([]);
  });

  test('portal + local and portal + DICOM do both', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    for (const mode of ['portal_local', 'portal_dicom']) {
      configure({
        importMode: mode,
        backendUrl: portal.url,
        backendToken: portal.token,
        downloadDir: dir(`dl-${mode}`),
        dicomAet: 'STORESCP',
        dicomHost: '127.0.0.1',
        dicomPort: pacs.port,
        tmpDir: dir(`tmp-${mode}`),
      });
      await startWizard(source.link('open'));
      await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
      await page.locator('.study-row', { hasText: 'DOE' }).first().getByRole('checkbox').uncheck();
      await importSelected(1);
      expect(await page.getByText(/Import ins Portal gestartet/).count()).toBe(1);
      expect(await page.getByText('✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(1);
      await page.close();
    }
    expect(portal.jobs.length).toBe(2);
    expect(list('dl-portal_local')).toEqual(['dlx-1.2.826.0.1.2.zip']);
    expect(list('pacs').length).toBe(2);  // CT and MR of the loose-files study
  });

  test('error paths say what happened', async () => {
    configure({ importMode: 'portal_local', backendUrl: portal.url, backendToken: portal.token, downloadDir: dir('dl') });
    await startWizard(`${portal.url}/api/settings/public/legal`);
    await page.getByText('Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.').waitFor();

    await page.locator('#dlxUrl').fill(`${source.url}/nowhere`);
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await page.getByText('Server nicht erreichbar: DLX error 404').waitFor();

    await page.locator('#dlxUrl').fill(source.link('ask'));
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await answerQuestions('1970-01-02');
    await page.getByText('Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben.').waitFor();
    await page.getByRole('button', { name: 'Zurück' }).click();

    await page.locator('#dlxUrl').fill(source.link('expired'));
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await answerQuestions();
    await page.getByText(/Zugangslink ist abgelaufen/).waitFor();
    await page.getByRole('button', { name: 'Zurück' }).click();

    await page.locator('#dlxUrl').fill(source.link('listfail'));
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await answerQuestions();
    await page.getByText('Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: DLX error 500').waitFor();
    await page.getByRole('button', { name: 'Zurück' }).click();

    // A refused portal job and downloads refused with 401.
    portal.refuseJobs = true;
    await page.locator('#dlxUrl').fill(source.link('nodownload'));
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await answerQuestions();
    await importSelected(3);
    const errors = await page.locator('.alert-error').textContent();
    expect(errors).toContain('Import ins Portal konnte nicht gestartet werden: HTTP 500');
    expect(errors).toContain('DOE, JANE · 31.01.2024 · CT/MR · Befund-CD: HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig');
    expect(await page.getByText(/Studie\(n\) heruntergeladen/).count()).toBe(0);
  });

  test('an unreachable PACS ends each study with an error line', async () => {
    configure({ importMode: 'dicom', dicomAet: 'X', dicomHost: '127.0.0.1', dicomPort: 1, tmpDir: dir('tmp') });
    await startWizard(source.link('open'));
    await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
    await page.locator('.study-row', { hasText: 'ROE' }).getByRole('checkbox').uncheck();
    await importSelected(1);
    expect(await page.locator('.alert-error').textContent()).toContain(
      'DOE, JANE · 31.01.2024 · CT/MR · Befund-CD: Verbindung zu 127.0.0.1:1 fehlgeschlagen: could not connect to server',
    );
  });
});

describe('media import', () => {
  function medium() {
    const m = dir('medium');
    mkdirSync(join(m, 'DICOM', 'A'), { recursive: true });
    mkdirSync(join(m, 'DICOM', 'B'), { recursive: true });
    // The same name in two folders: neither may replace the other.
    copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(m, 'DICOM', 'A', 'IM0001'));
    copyFileSync(join(PYDICOM, 'MR_small.dcm'), join(m, 'DICOM', 'B', 'IM0001'));
    writeFileSync(join(m, 'README.txt'), 'x');
    return m;
  }

  async function scan(path: string) {
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(path);
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByText('2 DICOM-Datei(en) gefunden').waitFor();
  }

  test('copy to the download folder and upload to the portal', async () => {
    configure({ importMode: 'portal_local', backendUrl: portal.url, backendToken: portal.token, downloadDir: dir('dl') });
    await scan(medium());
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    expect(readdirSync(dir('dl'), { recursive: true }).map(String).sort()).toEqual([
      'DICOM', 'DICOM/A', 'DICOM/A/IM0001', 'DICOM/B', 'DICOM/B/IM0001',
    ]);
    expect([...portal.uploads].sort((a, b) => a.size - b.size)).toEqual([
      { name: 'IM0001', type: 'application/dicom', size: 9830 },
      { name: 'IM0001', type: 'application/dicom', size: 39206 },
    ]);
  });

  test.each([
    ['portal', 2, 0],
    ['local', 0, 2],
  ])('mode %s alone', async (mode, uploads, copies) => {
    configure({ importMode: mode, backendUrl: portal.url, backendToken: portal.token, downloadDir: dir('dl') });
    await scan(medium());
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    expect(portal.uploads.length).toBe(uploads);
    expect(existsSync(dir('dl')) ? readdirSync(dir('dl'), { recursive: true }).filter((f) => String(f).endsWith('IM0001')).length : 0).toBe(copies);
  });

  test('send to the PACS, move to history, log each file', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    configure({ importMode: 'dicom', dicomAet: 'STORESCP', dicomHost: '127.0.0.1', dicomPort: pacs.port, historyDir: dir('history') });
    const m = medium();
    await scan(m);
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    expect(readdirSync(dir('history'), { recursive: true }).map(String).sort()).toEqual([
      'DICOM', 'DICOM/A', 'DICOM/A/IM0001', 'DICOM/B', 'DICOM/B/IM0001',
    ]);
    expect(readdirSync(join(m, 'DICOM'), { recursive: true })).toEqual(['A', 'B']);
    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    expect(await page.locator('.send-entry').count()).toBe(2);
  });

  test('a scan of a missing folder and a mode without its settings', async () => {
    configure({ importMode: 'local' });
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    expect(await page.getByText(/Kein Backend konfiguriert/).count()).toBe(0);
    await page.getByLabel('Pfad').fill(' /no/such/folder');
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByText('Scan fehlgeschlagen: Path does not exist:  /no/such/folder').waitFor();
  });
});
