// The DLX import and the media import, end to end: the page in Chromium,
// the development server, stand-ins for the source portal and the practice
// portal, and storescp as the PACS.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { HOSTILE_STUDIES, PracticePortal, SilentPacs, SourcePortal } from './standins';
import { closedPortUrl, DevServer, launchBrowser, openPage, programPath, startStoreScp, underWine } from './support';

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

// Folders in the settings are named as the devserver names them.
function configure(config: Record<string, unknown>) {
  const named = Object.fromEntries(
    Object.entries(config).map(([key, value]) => [key, key.endsWith('Dir') && typeof value === 'string' ? programPath(value) : value]),
  );
  mkdirSync(dirname(server.configFile), { recursive: true });
  writeFileSync(server.configFile, JSON.stringify(named));
}

const dir = (name: string) => join(work, name);
const list = (name: string) => (existsSync(dir(name)) ? readdirSync(dir(name)) : []);
/** Every file below `root`, as a path relative to it with "/" between names. */
const filesBelow = (root: string) =>
  (existsSync(root) ? readdirSync(root, { recursive: true, withFileTypes: true }) : [])
    .filter((e) => e.isFile())
    .map((e) => relative(root, join(e.parentPath, e.name)))
    .sort();
/** The files an import placed in a folder, below the import's own folder there. */
const imported = (name: string) => list(name).flatMap((f) => filesBelow(join(dir(name), f))).sort();
/** An import's own folder: its date and time, then what was imported. */
const importFolder = (label: string) => new RegExp(`^\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_${label}(-\\d+)?$`);

async function startWizard(link: string) {
  page = await openPage(browser, server);
  await page.locator('#dlxUrl').fill(link);
  await page.getByRole('button', { name: 'Verbinden' }).click();
}

async function answerQuestions(birth = '01.01.1970', pin = '4711') {
  await page.getByLabel('Geburtsdatum des Patienten').fill(birth);
  await page.getByLabel('PIN aus dem Begleitschreiben').fill(pin);
  await page.getByRole('button', { name: 'Verifizieren' }).click();
}

async function importSelected(count: number) {
  await page.getByRole('button', { name: `${count} Studie(n) importieren` }).click();
  // The finished import's result, not the button the running import shows.
  await page.locator('.run-result').getByRole('button', { name: 'Weiteren Import starten' }).waitFor({ timeout: 60_000 });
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
    expect(imported('downloads')).toEqual(['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip']);
    expect(list('downloads')).toEqual([expect.stringMatching(importFolder('DLX_2_Studien'))]);
  });

  test('local mode: a part, an empty answer or a cut-off answer is no download', async () => {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    mkdirSync(dir('downloads'));
    const earlier = ['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip', 'dlx-1.2.826.0.1.3.zip'];
    for (const name of earlier) writeFileSync(join(dir('downloads'), name), `earlier ${name}`);
    await startWizard(source.link('broken'));
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    await importSelected(3);
    expect(await page.getByText('✔ 3 von 3 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(0);
    for (const error of [
      'DOE, JANE · 31.01.2024 · CT/MR · Befund-CD: HTTP 206',
      'ROE, RICHARD · 24.12.2023 · CT · 1.2.826.0.1.2: Download unvollständig: invalid Zip archive: could not find central directory end',
      'NOBODY · Nur ein Brief: HTTP 204',
    ]) {
      expect(await page.getByText(error).count(), error).toBeGreaterThan(0);
    }
    // The files from before are as they were, and nothing lies beside them.
    expect(list('downloads').sort()).toEqual(earlier);
    for (const name of earlier) expect(readFileSync(join(dir('downloads'), name), 'utf8')).toBe(`earlier ${name}`);
  });

  test('the progress names the study and the megabytes received', async () => {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    await startWizard(source.link('ask'));
    await answerQuestions();
    await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
    await page.locator('.study-row', { hasText: 'ROE' }).getByRole('checkbox').uncheck();
    // Half the container now, the rest once the progress has been seen.
    source.holdDownloads();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    await page.getByText('Importiere … 0/1').waitFor();
    await page.getByText(/^DOE, JANE · 31\.01\.2024 · CT\/MR · Befund-CD — \d+\.\d MB empfangen$/).waitFor();
    source.release();
    await page.locator('.run-result').getByRole('button', { name: 'Weiteren Import starten' }).waitFor();
    expect(imported('downloads')).toEqual(['dlx-1.2.826.0.1.1.zip']);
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
    // The letter without DICOM files is a failure, not a success.
    expect(await page.getByText('✔ 2 von 3 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(1);
    expect(await page.locator('.alert-error').textContent()).toBe(
      'NOBODY · Nur ein Brief: Keine DICOM-Dateien im ZIP-Container gefunden',
    );
    expect(await page.locator('.study-results .file-item').allTextContents()).toEqual([
      'OKDOE, JANE · 31.01.2024 · CT/MR · Befund-CD',
      'OKROE, RICHARD · 24.12.2023 · CT · 1.2.826.0.1.2',
      'FehlerNOBODY · Nur ein BriefKeine DICOM-Dateien im ZIP-Container gefunden',
    ]);
    // The ZIPs went into one folder of the import's own in the history and in the error folder.
    expect(imported('history')).toEqual(['dlx-1.2.826.0.1.1.zip', 'dlx-1.2.826.0.1.2.zip']);
    expect(imported('errors')).toEqual(['dlx-1.2.826.0.1.3.zip']);
    expect(list('history')).toEqual([expect.stringMatching(importFolder('DLX_3_Studien'))]);
    expect(list('errors')).toEqual([expect.stringMatching(importFolder('DLX_3_Studien'))]);
    // Nothing of the run is left in the work folder: not the DICOMDIR files,
    // the README of the medium or the letter that were never sent.
    expect(readdirSync(join(dir('tmp'), 'dlx-tmp'))).toEqual([]);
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

  test('portal mode: a job answered with a redirect to a login page is not started', async () => {
    configure({ importMode: 'portal', backendUrl: portal.url, backendToken: portal.token });
    portal.redirectToLogin = true;
    await startWizard(`${source.url}/share/ask`);
    await answerQuestions();
    await importSelected(3);
    expect(await page.locator('.alert-error').textContent()).toContain(
      'Import ins Portal konnte nicht gestartet werden: Weiterleitung nicht gefolgt (HTTP 3xx)',
    );
    expect(await page.getByText(/Import ins Portal gestartet/).count()).toBe(0);
    expect(portal.logins).toBe(0);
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
    expect(imported('dl-portal_local')).toEqual(['dlx-1.2.826.0.1.2.zip']);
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
    await answerQuestions('02.01.1970');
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

describe('DLX import under hostile ids and overlapping runs', () => {
  /** Every file below `root` with its content, for a before/after comparison. */
  function snapshot(root: string): Record<string, string> {
    const out: Record<string, string> = {};
    for (const e of readdirSync(root, { recursive: true, withFileTypes: true })) {
      if (e.isFile()) out[join(e.parentPath, e.name)] = readFileSync(join(e.parentPath, e.name), 'latin1');
    }
    return out;
  }

  test('study ids that lead out of folders import inside the work folder and touch nothing outside', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    // The work folder is …/practice/tmp/dlx-tmp; files planted one and two
    // levels above it, and an earlier file inside it, must all stay.
    const practice = dir('practice');
    const tmp = join(practice, 'tmp');
    mkdirSync(join(tmp, 'dlx-tmp'), { recursive: true });
    writeFileSync(join(tmp, 'one-level-up.txt'), 'keep me');
    writeFileSync(join(practice, 'two-levels-up.zip'), 'keep me too');
    writeFileSync(join(tmp, 'dlx-tmp', 'earlier.zip'), 'an earlier study');
    writeFileSync(join(practice, 'victim'), 'no ZIP may replace me');
    const before = snapshot(practice);
    configure({
      importMode: 'dicom',
      dicomAet: 'STORESCP',
      dicomHost: '127.0.0.1',
      dicomPort: pacs.port,
      tmpDir: tmp,
      historyDir: dir('history'),
      errorDir: dir('errors'),
    });
    await startWizard(source.link('hostile'));
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    await importSelected(5);
    expect(await page.getByText('✔ 5 von 5 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(1);
    expect(await page.locator('.alert-error').count()).toBe(0);
    // The source was asked for exactly these ids, each as one path segment.
    expect(source.downloads).toEqual(HOSTILE_STUDIES.map((s) => s.id));
    expect(list('pacs').length).toBe(2); // the same two instances in every study

    // Nothing outside the work folder changed, and the run left nothing in it.
    const after = snapshot(practice);
    for (const [file, content] of Object.entries(before)) expect(after[file], file).toBe(content);
    expect(Object.keys(after).filter((f) => !(f in before))).toEqual([]);
    expect(readdirSync(join(tmp, 'dlx-tmp'))).toEqual(['earlier.zip']);
    expect(readdirSync(dirname(practice)).sort()).toEqual(['history', 'pacs', 'practice']);
    // The ZIPs reached the history under names that are one safe name each.
    const names = imported('history');
    expect(names.length).toBe(5);
    for (const name of names) expect(name).toMatch(/^dlx-h-[0-9a-f]{32}\.zip$/);
    expect(new Set(names).size).toBe(5);

    // The same studies in local mode: safe names in the download folder, nothing beside it.
    await page.close();
    configure({ importMode: 'local', downloadDir: join(practice, 'downloads') });
    await startWizard(source.link('hostile'));
    await importSelected(5);
    expect(await page.getByText('✔ 5 von 5 Studie(n) heruntergeladen bzw. gesendet.').count()).toBe(1);
    expect(filesBelow(join(practice, 'downloads')).map((f) => f.split('/')[1])).toEqual(names);
    const later = snapshot(practice);
    for (const [file, content] of Object.entries(before)) expect(later[file], file).toBe(content);
  });

  test('a second import of a study being imported is refused, and the first completes', async () => {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    source.holdDownloads();
    await startWizard(source.link('open'));
    const onlyTheMedium = async () => {
      await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
      await page.locator('.study-row', { hasText: 'ROE' }).getByRole('checkbox').uncheck();
    };
    await onlyTheMedium();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    await page.getByText('Importiere … 0/1').waitFor();
    await expect.poll(() => source.downloads).toEqual(['st-media']);

    // Another tab and back: the running import is still shown.
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByRole('tab', { name: '🔗 DLX-Import' }).click();
    await page.getByText('Importiere … 0/1').waitFor();

    // The same link again, the same study: refused, with the reason.
    await page.getByRole('button', { name: 'Weiteren Import starten' }).click();
    await page.locator('#dlxUrl').fill(source.link('open'));
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    await onlyTheMedium();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    await page
      .getByText(
        'Wird bereits importiert: DOE, JANE · 31.01.2024 · CT/MR · Befund-CD. ' +
          'Eine Studie kann erst wieder importiert werden, wenn ihr laufender Import beendet ist.',
      )
      .waitFor();
    expect(await page.getByText('5 Studie(n) verfügbar').count()).toBe(1);
    // The running import stays in view above the wizard.
    expect(await page.getByText('Importiere … 0/1').count()).toBe(1);

    source.release();
    await page.getByText('✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet.').waitFor({ timeout: 60_000 });
    expect(source.downloads).toEqual(['st-media']);
    expect(imported('downloads')).toEqual(['dlx-1.2.826.0.1.1.zip']);
    const [folder] = list('downloads');
    expect(readFileSync(join(dir('downloads'), folder, 'dlx-1.2.826.0.1.1.zip')).subarray(0, 2).toString()).toBe('PK');
    // Put away, the finished import no longer holds the study.
    await page.getByRole('button', { name: 'Ausblenden' }).click();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    await page.locator('.run-result').getByRole('button', { name: 'Weiteren Import starten' }).waitFor();
    await page.getByText('✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet.').waitFor();
  });

  test('a source that asks to wait says so, and when the next attempt comes', async () => {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    await startWizard(source.link('busy'));
    await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
    await page.locator('.study-row', { hasText: 'ROE' }).getByRole('checkbox').uncheck();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    await page
      .getByText(
        /^DOE, JANE · 31\.01\.2024 · CT\/MR · Befund-CD — Die Quelle bittet zu warten\. Nächster Versuch \(2\.\) um \d\d:\d\d:\d\d, in \d+ s\.$/,
      )
      .waitFor();
    expect(await page.getByText(/MB empfangen/).count()).toBe(0);
  });

  test('an unreachable practice portal is named in German', async () => {
    const closed = await closedPortUrl();
    configure({ importMode: 'portal', backendUrl: closed, backendToken: 't' });
    await startWizard(source.link('open'));
    await importSelected(3);
    expect(await page.locator('.alert-error').textContent()).toBe(
      `Import ins Portal konnte nicht gestartet werden: Portal nicht erreichbar (${closed})`,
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
    await page.getByLabel('Pfad').fill(programPath(path));
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByText('2 DICOM-Datei(en) gefunden').waitFor();
  }

  test('copy to the download folder and upload to the portal', async () => {
    configure({ importMode: 'portal_local', backendUrl: portal.url, backendToken: portal.token, downloadDir: dir('dl') });
    await scan(medium());
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    expect(imported('dl')).toEqual(['DICOM/A/IM0001', 'DICOM/B/IM0001']);
    expect(list('dl')).toEqual([expect.stringMatching(importFolder('medium'))]);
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

  test('send to the PACS, move to history, log each study (two on this medium)', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    configure({
      importMode: 'dicom',
      dicomAet: 'STORESCP',
      dicomHost: '127.0.0.1',
      dicomPort: pacs.port,
      historyDir: dir('history'),
      historyDays: 90,
    });
    const m = medium();
    // Images from 2019: their retention in the history counts from today.
    const in2019 = new Date('2019-05-02T10:00:00Z');
    for (const f of ['A', 'B']) utimesSync(join(m, 'DICOM', f, 'IM0001'), in2019, in2019);
    await scan(m);
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    expect(imported('history')).toEqual(['DICOM/A/IM0001', 'DICOM/B/IM0001']);
    // The clean-up of the next start keeps them.
    expect(await server.post('/__bridge/invoke/cleanup_old_files', { dir: programPath(dir('history')), days: 90 })).toEqual({ ok: 0 });
    expect(imported('history')).toEqual(['DICOM/A/IM0001', 'DICOM/B/IM0001']);
    expect(readdirSync(join(m, 'DICOM'), { recursive: true })).toEqual(['A', 'B']);
    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    expect(await page.locator('.send-entry').count()).toBe(2);
    // The media screen kept its results while another tab was open.
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    expect(await page.getByText('2 DICOM-Datei(en) gefunden').count()).toBe(1);
  });

  test('two media with the same layout land in two import folders, neither replacing the other', async () => {
    configure({ importMode: 'local', downloadDir: dir('dl') });
    const first = medium();
    await scan(first);
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    await page.close();
    // The second medium: the same names, other images.
    const second = dir('second/medium');
    mkdirSync(join(second, 'DICOM', 'A'), { recursive: true });
    mkdirSync(join(second, 'DICOM', 'B'), { recursive: true });
    copyFileSync(join(PYDICOM, 'MR_small.dcm'), join(second, 'DICOM', 'A', 'IM0001'));
    copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(second, 'DICOM', 'B', 'IM0001'));
    await scan(second);
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();

    const folders = list('dl').sort();
    expect(folders).toEqual([expect.stringMatching(importFolder('medium')), expect.stringMatching(importFolder('medium'))]);
    const size = (folder: string) => statSync(join(dir('dl'), folder, 'DICOM', 'A', 'IM0001')).size;
    // Each import folder holds its own medium's images (CT 39206 bytes, MR 9830).
    expect(folders.map(size).sort((a, b) => a - b)).toEqual([9830, 39206]);
    expect(imported('dl')).toEqual(['DICOM/A/IM0001', 'DICOM/A/IM0001', 'DICOM/B/IM0001', 'DICOM/B/IM0001']);
  });

  test.skipIf(underWine)('a file a folder link on the medium leads to from elsewhere is copied into the history, not moved', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    configure({ importMode: 'dicom', dicomAet: 'STORESCP', dicomHost: '127.0.0.1', dicomPort: pacs.port, historyDir: dir('history') });
    // Another patient's image in a local archive, and a medium whose folder link leads there.
    const archive = dir('archive/other-patient');
    mkdirSync(archive, { recursive: true });
    copyFileSync(join(PYDICOM, 'MR_small.dcm'), join(archive, 'IM0001'));
    const m = dir('linked-medium');
    mkdirSync(join(m, 'DICOM'), { recursive: true });
    copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(m, 'DICOM', 'IM0001'));
    symlinkSync(archive, join(m, 'LINKED'));
    await scan(m);
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('2/2 erfolgreich hochgeladen').waitFor();
    // Both sent and placed in the history; the archive's file stayed where it was.
    expect(imported('history')).toEqual(['DICOM/IM0001', 'LINKED/IM0001']);
    expect(readdirSync(archive)).toEqual(['IM0001']);
    expect(statSync(join(archive, 'IM0001')).size).toBe(9830);
    // The medium's own file was moved.
    expect(readdirSync(join(m, 'DICOM'))).toEqual([]);
  });

  test('a file counts as imported only when every action succeeded, and the result comes into view', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    // The portal refuses the uploads (wrong token); the PACS takes the files.
    configure({
      importMode: 'portal_dicom',
      backendUrl: portal.url,
      backendToken: 'WRONG',
      dicomAet: 'STORESCP',
      dicomHost: '127.0.0.1',
      dicomPort: pacs.port,
      historyDir: dir('history'),
    });
    const m = medium();
    for (let i = 2; i <= 6; i++) copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(m, 'DICOM', 'A', `IM000${i}`));
    page = await openPage(browser, server);
    await page.setViewportSize({ width: 960, height: 680 });
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(m);
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByText('7 DICOM-Datei(en) gefunden').waitFor();
    await page.getByRole('button', { name: '7 Datei(en) importieren' }).click();
    await page.getByText('0/7 erfolgreich hochgeladen').waitFor({ timeout: 60_000 });
    const reasons = await page.locator('.result-reason').allTextContents();
    expect(reasons).toEqual(Array(7).fill('Upload ins Portal fehlgeschlagen: HTTP 401'));
    // Sent all the same (storescp keeps one file per instance) and moved to the history.
    expect(list('pacs').length).toBe(2);
    expect(imported('history').filter((f) => /IM000\d$/.test(f)).length).toBe(7);
    // The results card lies within the window, though it ends below the long list.
    const box = await page.locator('.card', { hasText: 'Ergebnis' }).evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: window.innerHeight };
    });
    expect(box.top).toBeGreaterThanOrEqual(0);
    expect(box.bottom).toBeLessThanOrEqual(box.height);
  });

  test('an upload answered with a redirect to a login page is not counted as uploaded', async () => {
    configure({ importMode: 'portal', backendUrl: portal.url, backendToken: portal.token });
    portal.redirectToLogin = true;
    await scan(medium());
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('0/2 erfolgreich hochgeladen').waitFor();
    expect(await page.locator('.result-reason').allTextContents()).toEqual(
      Array(2).fill('Upload ins Portal fehlgeschlagen: Weiterleitung nicht gefolgt (HTTP 3xx)'),
    );
    expect(portal.logins).toBe(0);
  });

  test('an unreachable portal is named in German', async () => {
    const closed = await closedPortUrl();
    configure({ importMode: 'portal', backendUrl: closed, backendToken: 't' });
    await scan(medium());
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('0/2 erfolgreich hochgeladen').waitFor();
    expect(await page.locator('.result-reason').allTextContents()).toEqual(
      Array(2).fill(`Upload ins Portal fehlgeschlagen: Portal nicht erreichbar (${closed})`),
    );
    expect(await page.getByText(/Failed to fetch/).count()).toBe(0);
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

describe('send log', () => {
  test('survives a restart and exports a CSV that spreadsheet readers take back', async () => {
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    configure({ importMode: 'dicom', dicomAet: 'STORESCP', dicomHost: '127.0.0.1', dicomPort: pacs.port });
    const m = dir('medium');
    mkdirSync(m);
    copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(m, 'ct.dcm'));
    writeFileSync(join(m, 'broken.dcm'), Buffer.concat([Buffer.alloc(128), Buffer.from('DICM'), Buffer.alloc(16)]));
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(m);
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByRole('button', { name: '2 Datei(en) importieren' }).click();
    await page.getByText('1/2 erfolgreich hochgeladen').waitFor();
    await page.close();

    // The log lives beside the settings, for the owner only, one line a send.
    expect(statSync(server.sendLogFile).mode & 0o777).toBe(0o600);
    expect(readFileSync(server.sendLogFile, 'utf8').trim().split('\n').length).toBe(2);

    await server.restart();
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    const entries = page.locator('.send-entry');
    await expect.poll(() => entries.count()).toBe(2);
    const texts = await entries.allTextContents();
    const target = `STORESCP@127.0.0.1:${pacs.port}`;
    // The image's study is named by its patient; the file without a study by its name.
    expect(texts.some((t) => t.includes('CompressedSamples, CT1') && t.includes(`CD / USB: ${m}`) && t.includes('1 gesendet'))).toBe(true);
    expect(texts.some((t) => t.includes('broken.dcm') && t.includes('0 gesendet1 fehlgeschlagen'))).toBe(true);
    for (const t of texts) expect(t.startsWith(target)).toBe(true);

    // Export through the folder dialog.
    const out = dir('export');
    await server.post('/__test/dialog', { answer: out });
    await page.getByRole('button', { name: 'Als CSV exportieren' }).click();
    await page.getByText(/^Sendeprotokoll gespeichert: /).waitFor();
    const [csvFile] = readdirSync(out);
    expect(csvFile).toMatch(/^Sendeprotokoll-\d{4}-\d{2}-\d{2}-\d{6}\.csv$/);
    expect(await page.getByText(`Sendeprotokoll gespeichert: ${join(out, csvFile)}`).count()).toBe(1);
    const bytes = readFileSync(join(out, csvFile));
    expect([...bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    const rows = JSON.parse(
      execFileSync(
        '/usr/bin/python3',
        [
          '-c',
          'import csv, json, sys\n' +
            'with open(sys.argv[1], encoding="utf-8-sig", newline="") as f:\n' +
            '    print(json.dumps(list(csv.reader(f, delimiter=";"))))',
          join(out, csvFile),
        ],
        { encoding: 'utf8' },
      ),
    ) as string[][];
    expect(rows[0]).toEqual([
      'Zeitpunkt', 'Ziel', 'Gesendet', 'Fehlgeschlagen', 'Fehler', 'Patient', 'Studiendatum',
      'Studienbeschreibung', 'Herkunft', 'Quelle', 'Datei', 'Patienten-ID', 'Study Instance UID',
    ]);
    expect(rows.length).toBe(3);
    const byFile = Object.fromEntries(rows.slice(1).map((r) => [r[10] || 'ct.dcm', r]));
    expect(byFile['ct.dcm'].slice(1, 5)).toEqual([target, '1', '0', '']);
    expect(byFile['ct.dcm'].slice(8, 10)).toEqual(['CD / USB', m]);
    // The study's patient id and UID, as CT_small.dcm names them.
    expect(byFile['ct.dcm'].slice(11, 13)).toEqual(['1CT1', '1.3.6.1.4.1.5962.1.2.1.20040119072730.12322']);
    expect(byFile['broken.dcm'].slice(1, 4)).toEqual([target, '0', '1']);
    expect(byFile['broken.dcm'][4]).toContain('broken.dcm');
    expect(byFile['ct.dcm'][0]).toMatch(/^\d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
  });
});

describe('long work: progress, Abbrechen, closing', () => {
  function manyFiles(n: number): string {
    const m = dir('many');
    mkdirSync(join(m, 'DICOM'), { recursive: true });
    for (let i = 1; i <= n; i++) copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(m, 'DICOM', `IM${String(i).padStart(4, '0')}`));
    return m;
  }

  async function holdOnWait() {
    configure({ importMode: 'local', downloadDir: dir('downloads') });
    await startWizard(source.link('busy'));
    await page.locator('.study-row', { hasText: 'NOBODY' }).getByRole('checkbox').uncheck();
    await page.locator('.study-row', { hasText: 'ROE' }).getByRole('checkbox').uncheck();
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).click();
    // The source answers every attempt with a long 503 wait.
    await page.getByText(/Die Quelle bittet zu warten|Warte auf den Server/).waitFor();
  }

  test('a media import of many files shows the file under way; Abbrechen begins no further file', async () => {
    configure({ importMode: 'portal', backendUrl: portal.url, backendToken: portal.token });
    // The third upload is held: the import stays on that file until the test goes on.
    portal.holdUploadsFrom(3);
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(manyFiles(40));
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByText('40 DICOM-Datei(en) gefunden').waitFor();
    // Files are imported in the list's order.
    await page.getByRole('button', { name: 'Serien zeigen' }).click();
    await page.getByRole('button', { name: 'Dateien zeigen' }).click();
    const third = await page.locator('.file-item .file-name').nth(2).textContent();
    await page.getByRole('button', { name: '40 Datei(en) importieren' }).click();
    await page.getByText('Importiere … Datei 3 von 40').waitFor();
    expect(await page.locator('.importing .progress-line').textContent()).toBe(third);
    await expect.poll(() => portal.uploads.length).toBe(3);

    await page.getByRole('button', { name: 'Abbrechen' }).click();
    // The held upload is given up by the page; no later file is begun.
    await page.getByText('2/40 erfolgreich hochgeladen').waitFor();
    // The results list draws the rows in view: each of them not begun says so.
    const reasons = await page.locator('.result-reason').allTextContents();
    expect(reasons.length).toBeGreaterThan(5);
    expect(new Set(reasons)).toEqual(new Set(['Import abgebrochen']));
    expect(portal.uploads.length).toBe(3);
    expect(await page.getByRole('button', { name: 'Abbrechen' }).count()).toBe(0);
  });

  // A portal upload is the page's own request: no command runs while it
  // waits, yet closing asks first, and "Beenden" ends the upload and closes.
  test('closing during a portal upload asks first', async () => {
    configure({ importMode: 'portal', backendUrl: portal.url, backendToken: portal.token });
    portal.holdUploadsFrom(2);
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(manyFiles(3));
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByRole('button', { name: '3 Datei(en) importieren' }).click();
    await expect.poll(() => portal.uploads.length).toBe(2);
    expect(await server.get('/__test/pending')).toEqual({ ok: 0 });
    const dialog = page.getByRole('dialog', { name: 'Import läuft – wirklich beenden?' });

    expect(await server.post('/__test/close', {})).toEqual({ ok: { asked: true } });
    await dialog.getByRole('button', { name: 'Weiter importieren' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await server.get('/__test/closed')).toEqual({ ok: false });

    expect(await server.post('/__test/close', {})).toEqual({ ok: { asked: true } });
    await dialog.getByRole('button', { name: 'Beenden' }).click();
    await expect.poll(() => server.get('/__test/closed'), { timeout: 30_000 }).toEqual({ ok: true });
    // The held upload was given up; the third file was never begun.
    expect(portal.uploads.length).toBe(2);
  });

  // Needs the host's cancel_job service: the download must end during its 503 wait.
  test('Abbrechen during a download held by 503 waits ends the import as cancelled', async () => {
    await holdOnWait();
    await page.getByRole('button', { name: 'Abbrechen' }).click();
    await page.locator('.run-result').waitFor();
    expect(await page.locator('.run-result .alert-info').textContent()).toBe('Import abgebrochen');
    expect(await page.locator('.run-result .alert-error').textContent()).toBe(
      'DOE, JANE · 31.01.2024 · CT/MR · Befund-CD: Download abgebrochen',
    );
    expect(await page.getByText(/Studie\(n\) heruntergeladen/).count()).toBe(0);
    // Neither the ZIP nor a part of it is left.
    expect(imported('downloads')).toEqual([]);
  });

  // Needs the host's close_requested event, confirm_close and the devserver's stand-in routes
  // POST /__test/close -> {"ok": {"asked": bool}} and GET /__test/closed -> {"ok": bool}.
  test('closing while an import runs asks first; "Beenden" cancels the import and closes', async () => {
    await holdOnWait();
    const dialog = page.getByRole('dialog', { name: 'Import läuft – wirklich beenden?' });

    expect(await server.post('/__test/close', {})).toEqual({ ok: { asked: true } });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Weiter importieren' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await server.get('/__test/closed')).toEqual({ ok: false });
    expect(await page.getByText('Importiere … 0/1').count()).toBe(1);

    expect(await server.post('/__test/close', {})).toEqual({ ok: { asked: true } });
    await dialog.getByRole('button', { name: 'Beenden' }).click();
    await expect.poll(() => server.get('/__test/closed'), { timeout: 30_000 }).toEqual({ ok: true });
    // The download was cancelled, not left to wait: nothing of it is left.
    expect(imported('downloads')).toEqual([]);
  });
});

// A PACS that accepts and never answers costs one reply time-out (made short
// here), not one per study or file: the rest fail at once and can be
// imported again, and a retry imports only those.
describe('a PACS that hangs', () => {
  let silent: SilentPacs;
  const halted = 'PACS antwortet nicht — Import angehalten';

  beforeEach(async () => {
    silent = await new SilentPacs().start();
    server.options = ['--dicom-timeout', '2'];
    await server.restart();
  });
  afterEach(async () => {
    await silent.stop();
  });

  const settingsFor = (port: number) => ({
    importMode: 'dicom',
    dicomAet: 'STORESCP',
    dicomHost: '127.0.0.1',
    dicomPort: port,
    tmpDir: dir('tmp'),
    historyDir: dir('history'),
    errorDir: dir('errors'),
  });

  test('DLX: the studies after the first fail at once; "erneut importieren" imports them once the PACS answers', async () => {
    configure(settingsFor(silent.port));
    await startWizard(source.link('open'));
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    await importSelected(3);
    const rows = page.locator('.study-results .file-item');
    expect(await rows.allTextContents()).toEqual([
      expect.stringMatching(/^FehlerDOE, JANE · 31\.01\.2024 · CT\/MR · Befund-CD\d+ von \d+ Datei\(en\) nicht gesendet: .*Antwort fehlgeschlagen: failed to receive pdu: read timed out/),
      `FehlerROE, RICHARD · 24.12.2023 · CT · 1.2.826.0.1.2${halted}`,
      `FehlerNOBODY · Nur ein Brief${halted}`,
    ]);
    // No text names the unpacked files' temporary folder.
    expect(await page.locator('.run-result').textContent()).not.toContain('dlx-tmp');
    expect(silent.associations).toBe(1);
    expect(source.downloads).toEqual(['st-media']);

    // The PACS is back (a real one now): the three studies are imported again.
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#dicomPort').fill(String(pacs.port));
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    await page.getByRole('tab', { name: '🔗 DLX-Import' }).click();
    await page.getByRole('button', { name: '3 Studie(n) erneut importieren' }).click();
    await page.getByText('✔ 2 von 3 Studie(n) heruntergeladen bzw. gesendet.').waitFor({ timeout: 60_000 });
    expect(await rows.allTextContents()).toEqual([
      'OKDOE, JANE · 31.01.2024 · CT/MR · Befund-CD',
      'OKROE, RICHARD · 24.12.2023 · CT · 1.2.826.0.1.2',
      'FehlerNOBODY · Nur ein BriefKeine DICOM-Dateien im ZIP-Container gefunden',
    ]);
    expect(await page.getByRole('button', { name: /erneut importieren/ }).count()).toBe(0);
    expect(silent.associations).toBe(1);
  });

  test('CD / USB: the studies after the first fail at once, stay on the medium, and are imported again once the PACS answers', async () => {
    configure(settingsFor(silent.port));
    const medium = dir('medium');
    const made: { sopInstanceUids: string[] }[] = JSON.parse(
      execFileSync(
        '/usr/bin/python3',
        [
          join(__dirname, 'fixtures', 'make_medium.py'),
          medium,
          JSON.stringify([
            { patient: 'DOE^JANE', id: 'P1', date: '20240131', description: 'CT Thorax', modality: 'CT', series: [2] },
            { patient: 'DOE^JANE', id: 'P1', date: '20240207', description: 'MR Knie', modality: 'MR', series: [2] },
            { patient: 'DOE^JANE', id: 'P1', date: '20240301', description: 'CR Hand', modality: 'CR', series: [1] },
          ]),
        ],
        { encoding: 'utf8' },
      ),
    );
    const onMedium = () => filesBelow(medium);
    const before = onMedium();
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(programPath(medium));
    await page.getByRole('button', { name: 'Scannen' }).click();
    await page.getByRole('button', { name: '5 Datei(en) importieren' }).click();
    await page.getByText('0/5 erfolgreich hochgeladen').waitFor({ timeout: 60_000 });
    // The first study's send waited for the one reply; the files after it in
    // that study were not tried, and the other studies were not sent at all.
    const reasons = await page.locator('.result-reason').allTextContents();
    expect(reasons.slice(0, 2).sort()).toEqual([
      expect.stringMatching(/^DICOM-Versand fehlgeschlagen: Antwort fehlgeschlagen: failed to receive pdu: read timed out$/),
      expect.stringMatching(/^DICOM-Versand fehlgeschlagen: Nicht gesendet: keine Antwort von /),
    ]);
    expect(reasons.slice(2)).toEqual([halted, halted, halted]);
    expect(silent.associations).toBe(1);
    expect(onMedium()).toEqual(before);
    expect(filesBelow(dir('errors'))).toEqual([]);

    // The PACS is back (a real one now): the five files are imported again, study by study.
    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#dicomPort').fill(String(pacs.port));
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByRole('button', { name: '5 Datei(en) erneut importieren' }).click();
    await page.getByText('5/5 erfolgreich hochgeladen').waitFor({ timeout: 60_000 });
    expect(await page.getByRole('button', { name: /erneut importieren/ }).count()).toBe(0);
    const sent = made.flatMap((m) => m.sopInstanceUids).sort();
    expect(readdirSync(dir('pacs')).map((f) => f.replace(/^[A-Z]{2}\./, '')).sort()).toEqual(sent);
    expect(onMedium()).toEqual([]);
    expect(silent.associations).toBe(1);
  });

  test('DLX with the portal: a try again does not give the portal the studies a second time', async () => {
    configure({ ...settingsFor(silent.port), importMode: 'portal_dicom', backendUrl: portal.url, backendToken: portal.token });
    await startWizard(source.link('open'));
    await page.getByText('5 Studie(n) verfügbar').waitFor();
    await importSelected(3);
    expect(portal.jobs.length).toBe(1);
    expect(await page.getByRole('button', { name: '3 Studie(n) erneut importieren' }).count()).toBe(1);

    mkdirSync(dir('pacs'));
    pacs = await startStoreScp(dir('pacs'));
    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#dicomPort').fill(String(pacs.port));
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    await page.getByRole('tab', { name: '🔗 DLX-Import' }).click();
    await page.getByRole('button', { name: '3 Studie(n) erneut importieren' }).click();
    await page.getByText('✔ 2 von 3 Studie(n) heruntergeladen bzw. gesendet.').waitFor({ timeout: 60_000 });
    expect(portal.jobs.length).toBe(1);
  });
});
