import { mkdirSync, readFileSync, utimesSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { closedPortUrl, DevServer, launchBrowser, openPage, portalAnswering } from './support';

let browser: Browser;
let server: DevServer;
let page: Page;

beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser.close();
});
beforeEach(async () => {
  server = new DevServer();
  await server.start();
});
afterEach(async () => {
  await page?.close();
  server.stop();
});

function writeConfig(config: object) {
  mkdirSync(dirname(server.configFile), { recursive: true });
  writeFileSync(server.configFile, JSON.stringify(config));
}

function oldFile(path: string) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, 'x');
  const longAgo = new Date('2020-01-01');
  utimesSync(path, longAgo, longAgo);
}

async function openSettings(sub?: 'Portal' | 'DICOM') {
  page = await openPage(browser, server);
  await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
  if (sub) await page.getByRole('tab', { name: sub, exact: true }).click();
}

describe('start-up', () => {
  test('without a settings file: empty settings, not connected, the DLX tab, no clean-up', async () => {
    page = await openPage(browser, server);
    expect(await page.locator('.badge-disconnected').textContent()).toBe('Nicht verbunden');
    const tabs = await page.getByRole('tab').allTextContents();
    expect(tabs).toEqual(['🔗 DLX-Import', '💿 CD / USB', '📤 DICOM-Versand', '⚙ Einstellungen']);
    expect(await page.locator('.tab.active').textContent()).toBe('🔗 DLX-Import');

    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    expect(await page.getByLabel('History: Tage').inputValue()).toBe('30');
    expect(await page.getByLabel('Fehler: Tage').inputValue()).toBe('90');
    expect(await page.locator('#importMode').inputValue()).toBe('portal');
  });

  test('with a settings file: connected, and the retention clean-up runs where days are set', async () => {
    const history = join(server.home, 'history');
    const errors = join(server.home, 'errors');
    oldFile(join(history, 'old.zip'));
    oldFile(join(errors, 'old.zip'));
    writeConfig({
      backendUrl: 'http://portal',
      backendToken: 'tok',
      historyDir: history,
      historyDays: 1,
      errorDir: errors,
      errorDays: 0,
      dicomPort: 0,
    });
    page = await openPage(browser, server);
    expect(await page.locator('.badge-connected').textContent()).toBe('Verbunden');
    await expect.poll(() => existsSync(join(history, 'old.zip'))).toBe(false);
    expect(existsSync(join(errors, 'old.zip'))).toBe(true); // 0 days switches it off

    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    expect(await page.getByLabel('Fehler: Tage').inputValue()).toBe('0');
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    expect(await page.locator('#dicomPort').inputValue()).toBe('104');
  });

  test('at start, what killed imports left in the program’s own folders goes, and nothing else', async () => {
    const downloads = join(server.home, 'downloads');
    const work = join(server.home, 'tmp', 'dlx-tmp');
    const left = [
      join(downloads, '2026-12-01_09-00-00_CD', 'DICOM', '.IM1.0123456789abcdef.part'),
      join(downloads, '.qz-part-4242-0'),
      join(work, 'run-mbx3k2a1-4fz9qa', 'h-abc', 'IM1'),
      join(dirname(server.configFile), 'config.json.tmp-4242-0'),
    ];
    const kept = [join(downloads, '2026-12-01_09-00-00_CD', 'DICOM', 'IM1'), join(work, 'earlier.zip'), join(server.home, '.qz-part-1-1')];
    for (const f of [...left, ...kept]) oldFile(f);
    const longAgo = new Date('2020-01-01');
    for (const d of [join(work, 'run-mbx3k2a1-4fz9qa', 'h-abc'), join(work, 'run-mbx3k2a1-4fz9qa')]) utimesSync(d, longAgo, longAgo);
    writeConfig({ downloadDir: downloads, tmpDir: join(server.home, 'tmp') });
    page = await openPage(browser, server);
    await expect.poll(() => left.filter((f) => existsSync(f)), { timeout: 30_000 }).toEqual([]);
    expect(existsSync(join(work, 'run-mbx3k2a1-4fz9qa'))).toBe(false);
    for (const f of kept) expect(existsSync(f), f).toBe(true);
  });

  test('a broken settings file opens the page with empty settings', async () => {
    writeConfig({ dicomPort: 70000 });
    page = await openPage(browser, server);
    expect(await page.locator('.badge-disconnected').textContent()).toBe('Nicht verbunden');
  });

  test('the settings screen says why the file could not be read until a save keeps it aside', async () => {
    const broken = '{\n  "backendUrl": "http://portal",\n  "backendToken": "tok",,\n  "dicomHost": "pacs"\n}';
    mkdirSync(dirname(server.configFile), { recursive: true });
    writeFileSync(server.configFile, broken);
    await openSettings();
    const unreadable = page.getByText(
      'Die Einstellungsdatei konnte nicht gelesen werden: key must be a string at line 3 column 25. ' +
        'Angezeigt werden die Standardwerte; beim Speichern wird die bisherige Datei als config.json.unreadable ' +
        'aufbewahrt.',
    );
    await unreadable.waitFor();
    // Still there after visiting another tab.
    await page.getByRole('tab', { name: '🔗 DLX-Import' }).click();
    await page.getByRole('tab', { name: '⚙ Einstellungen' }).click();
    await unreadable.waitFor();

    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#dicomHost').fill('pacs.praxis');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    expect(await unreadable.count()).toBe(0);
    expect(readFileSync(`${server.configFile}.unreadable`, 'utf8')).toBe(broken);
    expect(JSON.parse(readFileSync(server.configFile, 'utf8')).dicomHost).toBe('pacs.praxis');
  });
});

describe('saving', () => {
  test('every field lands in the file, and the message goes after a while', async () => {
    await openSettings();
    await page.locator('#downloadDir').fill('  /data/downloads ');
    await page.locator('#tmpDir').fill('');
    await page.locator('#historyDir').fill('/data/history');
    await page.getByLabel('History: Tage').fill('7');
    await page.locator('#errorDir').fill('/data/errors');
    await page.getByLabel('Fehler: Tage').fill('14');
    await page.locator('#importMode').selectOption('portal_dicom');
    expect(await page.getByText('über das konfigurierte Foreign-Studies-Archiv').count()).toBe(1);

    await page.getByRole('tab', { name: 'Portal', exact: true }).click();
    await page.locator('#backendUrl').fill('http://portal.local:8080/ ');
    await page.locator('#backendToken').fill(' secret ');
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#localAet').fill('BRIDGE');
    await page.locator('#dicomAet').fill('ORTHANC');
    await page.locator('#dicomHost').fill('127.0.0.1');
    await page.locator('#dicomPort').fill('4242');
    await page.getByRole('button', { name: 'Speichern' }).click();

    const saved = page.getByText('Einstellungen gespeichert');
    await saved.waitFor();
    expect(JSON.parse(readFileSync(server.configFile, 'utf8'))).toEqual({
      backendUrl: 'http://portal.local:8080',
      backendToken: 'secret',
      downloadDir: '/data/downloads',
      importMode: 'portal_dicom',
      localAet: 'BRIDGE',
      dicomAet: 'ORTHANC',
      dicomHost: '127.0.0.1',
      dicomPort: 4242,
      tmpDir: null,
      historyDir: '/data/history',
      historyDays: 7,
      errorDir: '/data/errors',
      errorDays: 14,
    });
    expect(await page.locator('.badge-connected').textContent()).toBe('Verbunden');
    await saved.waitFor({ state: 'detached', timeout: 60_000 });
  });

  test('a rejected save says why and keeps what was typed', async () => {
    writeConfig({ historyDays: 5 });
    await openSettings();
    await page.getByLabel('History: Tage').fill('-5');
    const save = page.getByRole('button', { name: 'Speichern' }).first();
    await save.click();
    await page
      .getByText(
        'Einstellungen wurden nicht gespeichert: invalid args `config` for command `save_config`: ' +
          'invalid value: integer `-5`, expected u32',
      )
      .waitFor();
    await expect.poll(() => save.isEnabled()).toBe(true);
    expect(await page.getByText('Einstellungen gespeichert').count()).toBe(0);
    expect(await page.getByLabel('History: Tage').inputValue()).toBe('-5');
    expect(JSON.parse(readFileSync(server.configFile, 'utf8'))).toEqual({ historyDays: 5 });

    // A port the record cannot hold; then a save that works clears the message.
    await page.getByLabel('History: Tage').fill('5');
    await page.getByRole('tab', { name: 'DICOM', exact: true }).click();
    await page.locator('#dicomPort').fill('70000');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText(/^Einstellungen wurden nicht gespeichert: .*70000/).waitFor();
    await page.locator('#dicomPort').fill('104');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    expect(await page.getByText(/nicht gespeichert/).count()).toBe(0);
  });

  test.each<[string, string, string, Record<string, string>]>([
    ['historyDir', '/', 'History-Verzeichnis nicht zulässig: "/" ist das Wurzelverzeichnis eines Laufwerks', {}],
    ['errorDir', 'HOME', 'Fehler-Verzeichnis nicht zulässig: "HOME" enthält den Einstellungsordner', {}],
    ['historyDir', 'history', 'History-Verzeichnis nicht zulässig: "history" ist kein vollständiger Pfad', {}],
    ['errorDir', 'HOME/downloads/', 'Fehler-Verzeichnis nicht zulässig: "HOME/downloads/" ist das Downloadverzeichnis',
      { downloadDir: 'HOME/downloads' }],
    ['historyDir', 'HOME/data', 'History-Verzeichnis nicht zulässig: "HOME/data" enthält das temporäre Verzeichnis',
      { tmpDir: 'HOME/data/tmp' }],
  ])('a %s of %s, which the clean-up must never touch, is not saved', async (key, dir, reason, others) => {
    const home = (text: string) => text.replace('HOME', server.home);
    const settings = { historyDays: 5, ...Object.fromEntries(Object.entries(others).map(([k, v]) => [k, home(v)])) };
    writeConfig(settings);
    const folder = home(dir);
    await openSettings();
    await page.locator(`#${key}`).fill(folder);
    await page.getByRole('button', { name: 'Speichern' }).first().click();
    await page.getByText(`Einstellungen wurden nicht gespeichert: ${home(reason)}`).waitFor();
    expect(JSON.parse(readFileSync(server.configFile, 'utf8'))).toEqual(settings);

    // A folder beside the settings is fine, and the message goes with the save.
    await page.locator(`#${key}`).fill(join(server.home, 'archive'));
    await page.getByRole('button', { name: 'Speichern' }).first().click();
    await page.getByText('Einstellungen gespeichert').waitFor();
    expect(await page.getByText('Einstellungen wurden nicht gespeichert', { exact: false }).count()).toBe(0);
  });

  test('the folder button takes the chosen folder and ignores a cancel', async () => {
    await openSettings();
    await server.post('/__test/dialog', { answer: '/media/cdrom' });
    await page.getByRole('button', { name: 'Downloadverzeichnis wählen' }).click();
    await expect.poll(() => page.locator('#downloadDir').inputValue()).toBe('/media/cdrom');
    await server.post('/__test/dialog', { answer: null });
    await page.getByRole('button', { name: 'Downloadverzeichnis wählen' }).click();
    await page.getByRole('button', { name: 'History-Verzeichnis wählen' }).click();
    expect(await page.locator('#downloadDir').inputValue()).toBe('/media/cdrom');
    expect(await page.locator('#historyDir').inputValue()).toBe('');
  });
});

describe('connection test', () => {
  test.each([
    [200, 'Verbindung erfolgreich'],
    [204, 'Verbindung erfolgreich'],
    [500, 'Server nicht erreichbar'],
    [401, 'Server nicht erreichbar'],
  ])('a portal answering %d shows %s', async (status, text) => {
    const portal = portalAnswering(status);
    const base = await portal.start();
    try {
      await openSettings('Portal');
      const testButton = page.getByRole('button', { name: 'Testen', exact: true });
      expect(await testButton.isDisabled()).toBe(true);
      await page.locator('#backendUrl').fill(`${base}/`);
      await testButton.click();
      await page.getByText(text).waitFor();
      expect(portal.requests).toEqual([
        { method: 'GET', url: '/api/settings/public/legal', origin: server.url.replace(/\/$/, '') },
      ]);
    } finally {
      await portal.stop();
    }
  });

  test('an unreachable portal', async () => {
    await openSettings('Portal');
    await page.locator('#backendUrl').fill(await closedPortUrl());
    await page.getByRole('button', { name: 'Testen', exact: true }).click();
    await page.getByText('Server nicht erreichbar').waitFor();
  });
});

describe('echo test', () => {
  test('needs an AE title and a host, and reports a failure', async () => {
    await openSettings('DICOM');
    const echo = page.getByRole('button', { name: 'Echo testen' });
    expect(await echo.isDisabled()).toBe(true);
    await page.locator('#dicomAet').fill('   ');
    expect(await echo.isDisabled()).toBe(true);
    await page.locator('#dicomHost').fill('127.0.0.1');
    expect(await echo.isEnabled()).toBe(true);
    await page.locator('#dicomPort').fill('1');
    await echo.click();
    // The reason follows the lead text.
    const failed = page.getByText(
      'C-ECHO fehlgeschlagen — Server nicht erreichbar: Verbindung zu 127.0.0.1:1 fehlgeschlagen: could not connect to server',
      { exact: true },
    );
    await failed.waitFor();
    await page.locator('#dicomPort').fill('2');
    expect(await failed.count()).toBe(0);
  });
});

describe('send log', () => {
  test('starts empty', async () => {
    page = await openPage(browser, server);
    await page.getByRole('tab', { name: '📤 DICOM-Versand' }).click();
    await page
      .getByText(
        'Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder "Portal + DICOM-Versand".',
      )
      .waitFor();
  });
});

describe('page serving', () => {
  test('an unknown page path is answered with the page itself', async () => {
    const res = await fetch(`${server.url}settings`);
    expect(res.headers.get('content-type')).toBe('text/html');
    expect(await res.text()).toContain('<title>Quillmar Zuvezo</title>');
  });

  test('links open only for the allowed schemes; other services are refused', async () => {
    expect(await server.post('/__bridge/service/shell.open', { url: 'https://example.org/x' })).toEqual({ ok: null });
    expect(await server.post('/__bridge/service/shell.open', { url: 'file:///etc/passwd' })).toEqual({
      err: 'url file:///etc/passwd is not allowed to be opened',
    });
    expect(await server.post('/__bridge/service/fs.writeFile', { path: '/tmp/x' })).toEqual({
      err: 'service fs.writeFile is not allowed',
    });
    expect(await server.get('/__test/opened-links')).toEqual({ ok: ['https://example.org/x'] });
  });
});
