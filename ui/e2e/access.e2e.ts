// The page by keyboard alone, and axe-core on every screen: the DLX wizard
// step by step, the CD / USB import before and after its scan, the settings,
// the send log and the close question. Driven with page.keyboard only where
// a journey is tested; axe's serious and critical findings must be none.
import { copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { SourcePortal } from './standins';
import { accessibilityFindings, closedPortUrl, DevServer, launchBrowser, openPage, programPath, type KeptFinding } from './support';

const PYDICOM = '/usr/lib/python3/dist-packages/pydicom/data/test_files';

// Colours the page keeps as they are, below the contrast axe asks for:
// the grey "Nicht verbunden" badge and the send log's error lines in the
// danger red. Only that rule, only there.
const KEPT: KeptFinding[] = [
  { rule: 'color-contrast', within: '.badge-disconnected' },
  { rule: 'color-contrast', within: '.send-errors' },
];

let browser: Browser;
let server: DevServer;
let page: Page;
let source: SourcePortal;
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
  work = mkdtempSync(join(tmpdir(), 'qz-access-'));
});
afterEach(async () => {
  await page?.close();
  await source.stop();
  server.stop();
});

function configure(config: Record<string, unknown>) {
  const named = Object.fromEntries(
    Object.entries(config).map(([key, value]) => [key, key.endsWith('Dir') && typeof value === 'string' ? programPath(value) : value]),
  );
  mkdirSync(dirname(server.configFile), { recursive: true });
  writeFileSync(server.configFile, JSON.stringify(named));
}

async function expectAccessible(screen: string) {
  expect(await accessibilityFindings(page, KEPT), screen).toEqual([]);
}

const isFocused = (target: Locator) => target.evaluate((el) => el === document.activeElement);

async function expectFocused(target: Locator) {
  await expect.poll(() => isFocused(target)).toBe(true);
}

/** Presses Tab (or Shift+Tab) until `target` has the focus. */
async function tabTo(target: Locator, back = false) {
  for (let i = 0; i < 40; i++) {
    if (await isFocused(target)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error('Tab never reached the element');
}

const focusedLabel = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? (el.getAttribute('aria-label') ?? el.textContent?.trim() ?? el.id) : '';
  });

describe('DLX import by keyboard', () => {
  test('link, questions with a German date, selection, import, result; axe on each step', async () => {
    configure({ importMode: 'local', downloadDir: join(work, 'downloads') });
    page = await openPage(browser, server);
    await expectAccessible('DLX link');
    await tabTo(page.locator('#dlxUrl'));
    await page.keyboard.type(source.link('ask'));
    await page.keyboard.press('Enter');

    // The questions: the focus is on the first answer, the birth date.
    const birth = page.getByLabel('Geburtsdatum des Patienten');
    await expectFocused(birth);
    expect(await birth.getAttribute('placeholder')).toBe('TT.MM.JJJJ');
    await page.keyboard.type('01011970');
    expect(await birth.inputValue()).toBe('01.01.1970');
    await expectAccessible('DLX questions');
    await page.keyboard.press('Tab');
    await page.keyboard.type('4711');
    await page.keyboard.press('Enter');

    // The selection: the focus is on its heading; "Keine" and "Alle auswählen".
    await expectFocused(page.getByRole('heading', { name: 'Studien auswählen' }));
    expect(source.tfaAnswers.at(-1)).toEqual([
      { questionId: 'birth', answer: '19700101' },
      { questionId: 'pin', answer: '4711' },
    ]);
    await expectAccessible('DLX selection');
    await page.keyboard.press('Tab');
    expect(await focusedLabel()).toBe('Alle auswählen');
    await page.keyboard.press('Tab');
    expect(await focusedLabel()).toBe('Keine');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: '0 Studie(n) importieren' }).waitFor();
    // The first study alone, ticked with the space bar; then all again.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: '1 Studie(n) importieren' }).waitFor();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    expect(await focusedLabel()).toBe('Alle auswählen');
    await page.keyboard.press('Enter');
    const start = page.getByRole('button', { name: '3 Studie(n) importieren' });
    await start.waitFor();
    await tabTo(start);
    await page.keyboard.press('Enter');

    // The result takes the focus; its list of studies is the next stop and scrolls by keys.
    const result = page.locator('.run-result');
    await expectFocused(result);
    await page.getByText('✔ 3 von 3 Studie(n) heruntergeladen bzw. gesendet.').waitFor();
    await expectAccessible('DLX result');
    await page.keyboard.press('Tab');
    await expectFocused(page.getByRole('region', { name: 'Ergebnis je Studie' }));
    await page.keyboard.press('Tab');
    expect(await focusedLabel()).toBe('Weiteren Import starten');
    await page.keyboard.press('Enter');
    await expectFocused(page.locator('#dlxUrl'));
  });

  test('a date that is no date is pointed out and not sent', async () => {
    page = await openPage(browser, server);
    await tabTo(page.locator('#dlxUrl'));
    await page.keyboard.type(source.link('ask'));
    await page.keyboard.press('Enter');
    const birth = page.getByLabel('Geburtsdatum des Patienten');
    await expectFocused(birth);
    await page.keyboard.type('31.02.1970');
    await page.keyboard.press('Tab');
    await page.keyboard.type('4711');
    await page.keyboard.press('Enter');

    const invalid = page.getByText('Bitte geben Sie ein gültiges Datum als TT.MM.JJJJ ein, z. B. 24.12.1980.');
    await invalid.waitFor();
    await expectFocused(birth);
    expect(await birth.getAttribute('aria-invalid')).toBe('true');
    expect(source.paths.filter((p) => p.includes('tokentfa'))).toEqual([]);
    await expectAccessible('DLX questions with an invalid date');

    // Backspace over the day's digits and the point; the corrected date goes out.
    await page.keyboard.press('End');
    for (let i = 0; i < 10; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type('1.1.1970');
    await page.keyboard.press('Enter');
    await expectFocused(page.getByRole('heading', { name: 'Studien auswählen' }));
    expect(await invalid.count()).toBe(0);
    expect(source.tfaAnswers).toEqual([
      [
        { questionId: 'birth', answer: '19700101' },
        { questionId: 'pin', answer: '4711' },
      ],
    ]);
  });

  test('a failing link keeps the focus on the form; a failing import shows its reasons readably', async () => {
    configure({ importMode: 'local', downloadDir: join(work, 'downloads') });
    page = await openPage(browser, server);
    await tabTo(page.locator('#dlxUrl'));
    await page.keyboard.type(`${source.url}/nowhere`);
    await page.keyboard.press('Tab');
    expect(await focusedLabel()).toBe('🔗Verbinden');
    await page.keyboard.press('Enter');
    await page.getByText('Server nicht erreichbar: DLX error 404').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement !== document.body)).toBe(true);
    await expectAccessible('DLX link with a message');

    await tabTo(page.locator('#dlxUrl'), true);
    await page.keyboard.press('Control+A');
    await page.keyboard.type(source.link('broken'));
    await page.keyboard.press('Enter');
    const start = page.getByRole('button', { name: '3 Studie(n) importieren' });
    await start.waitFor();
    await tabTo(start);
    await page.keyboard.press('Enter');
    await expectFocused(page.locator('.run-result'));
    await page.getByText('NOBODY · Nur ein Brief: HTTP 204').first().waitFor();
    expect(await page.locator('.result-reason').count()).toBeGreaterThan(0);
    await expectAccessible('DLX result with failures');
  });
});

describe('CD / USB import by keyboard', () => {
  test('Enter in the path scans; select all or none; the result list scrolls by keys', async () => {
    // The portal cannot be reached: every file fails with its reason shown.
    configure({ importMode: 'portal', backendUrl: await closedPortUrl(), backendToken: 't' });
    const folder = join(work, 'many');
    mkdirSync(join(folder, 'DICOM'), { recursive: true });
    for (let i = 1; i <= 30; i++) copyFileSync(join(PYDICOM, 'CT_small.dcm'), join(folder, 'DICOM', `IM${String(i).padStart(4, '0')}`));

    page = await openPage(browser, server);
    await tabTo(page.getByRole('tab', { name: '💿 CD / USB' }));
    await page.keyboard.press('Enter');
    await expectAccessible('CD / USB before the scan');
    await tabTo(page.getByLabel('Pfad'));
    await page.keyboard.type(programPath(folder));
    await page.keyboard.press('Enter');

    await expectFocused(page.getByRole('heading', { name: '30 DICOM-Datei(en) gefunden' }));
    await expectAccessible('CD / USB after the scan');
    await page.keyboard.press('Tab');
    expect(await focusedLabel()).toBe('Alle auswählen');
    await page.keyboard.press('Tab');
    expect(await focusedLabel()).toBe('Keine');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: '0 Datei(en) importieren' }).waitFor();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    const start = page.getByRole('button', { name: '30 Datei(en) importieren' });
    await start.waitFor();
    await tabTo(start);
    await page.keyboard.press('Enter');

    await expectFocused(page.getByRole('heading', { name: 'Ergebnis', exact: true }));
    await page.getByText('0/30 erfolgreich hochgeladen').waitFor();
    await expectAccessible('CD / USB result');
    const results = page.getByRole('region', { name: 'Ergebnis je Datei' });
    await page.keyboard.press('Tab');
    await expectFocused(results);
    expect(await results.evaluate((el) => el.scrollTop)).toBe(0);
    await page.keyboard.press('End');
    await expect.poll(() => results.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  });
});

describe('the close question by keyboard', () => {
  test('takes the focus, keeps Tab inside, and Escape goes on importing', async () => {
    configure({ importMode: 'local', downloadDir: join(work, 'downloads') });
    page = await openPage(browser, server);
    await tabTo(page.locator('#dlxUrl'));
    // Every download of this source is asked to wait: the import stays running.
    await page.keyboard.type(source.link('busy'));
    await page.keyboard.press('Enter');
    await expectFocused(page.getByRole('heading', { name: 'Studien auswählen' }));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter'); // Keine
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space'); // the first study
    const start = page.getByRole('button', { name: '1 Studie(n) importieren' });
    await tabTo(start);
    await page.keyboard.press('Enter');
    const progress = page.locator('.importing [data-focus-here]');
    await expectFocused(progress);
    await page.getByText(/Die Quelle bittet zu warten|Warte auf den Server/).waitFor();
    await expectAccessible('DLX import under way');

    const dialog = page.getByRole('dialog', { name: 'Import läuft – wirklich beenden?' });
    const keep = dialog.getByRole('button', { name: 'Weiter importieren' });
    const end = dialog.getByRole('button', { name: 'Beenden' });
    expect(await server.post('/__test/close', {})).toEqual({ ok: { asked: true } });
    await dialog.waitFor();
    await expectFocused(keep);
    await expectAccessible('close question');
    for (const [key, next] of [
      ['Tab', end],
      ['Tab', keep],
      ['Shift+Tab', end],
      ['Shift+Tab', keep],
    ] as const) {
      await page.keyboard.press(key);
      await expectFocused(next);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await server.get('/__test/closed')).toEqual({ ok: false });
    expect(await page.getByText('Importiere … 0/1').count()).toBe(1);
    // The focus is back where it was.
    await expectFocused(progress);

    // Asked again, Enter on the focused "Weiter importieren" answers the same.
    expect(await server.post('/__test/close', {})).toEqual({ ok: { asked: true } });
    await expectFocused(keep);
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    expect(await server.get('/__test/closed')).toEqual({ ok: false });
  });
});

describe('axe on the other screens', () => {
  test('settings, each sub-tab with its test results', async () => {
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    await expectAccessible('settings: Allgemein');
    await page.getByRole('tab', { name: 'Portal', exact: true }).click();
    await page.locator('#backendUrl').fill(await closedPortUrl());
    await page.getByRole('button', { name: 'Testen', exact: true }).click();
    await page.getByText('Server nicht erreichbar').waitFor();
    await expectAccessible('settings: Portal');
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#dicomAet').fill('PACS');
    await page.locator('#dicomHost').fill('127.0.0.1');
    await page.locator('#dicomPort').fill('1');
    await page.getByRole('button', { name: 'Echo testen' }).click();
    await page.getByText(/^C-ECHO fehlgeschlagen/).waitFor();
    await expectAccessible('settings: DICOM');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    await expectAccessible('settings saved');
  });

  test('the send log, empty and with entries', async () => {
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    await page.getByText(/^Noch keine DICOM-Sendeprozesse/).waitFor();
    await expectAccessible('send log, empty');
    await page.close();

    const entry = (sent: number, failed: number, errors: string[]) => ({
      timestamp: '3.2.2026, 14:05:09',
      target: 'PACS@10.0.0.5:104',
      sent,
      failed,
      errors,
      kind: 'dlx',
      source: 'dlx.klinik.example',
      patientName: 'DOE, JANE',
      studyDate: '31.01.2024',
      studyDescription: 'CT Thorax',
      fileName: null,
    });
    mkdirSync(server.settingsDir, { recursive: true });
    writeFileSync(
      server.sendLogFile,
      [entry(12, 0, []), entry(3, 2, ['a.dcm: Status A700H', 'b.dcm: Status A700H'])].map((e) => JSON.stringify(e) + '\n').join(''),
      { mode: 0o600 },
    );
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    await page.getByText('2 fehlgeschlagen').waitFor();
    await expectAccessible('send log with entries');
  });
});
