// Drives the page in Chromium through the development server: scans a folder
// on the "CD / USB" tab and imports every file in mode "dicom"; prints the
// milliseconds from the click on the import button to the result, one line a run.
// Usage: node bench/media_page.mjs DEVSERVER FOLDER PORT RUNS [HISTORY_PARENT]
// With HISTORY_PARENT, sent files are moved into a history folder below it:
// each run then imports a fresh copy of FOLDER (the copy is not timed).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from '../ui/node_modules/playwright-core/index.mjs';

const [devserver, folder, port, runsText, historyParent] = process.argv.slice(2);
const runs = Number(runsText);
const home = mkdtempSync(join(tmpdir(), 'qz-bench-page-'));
mkdirSync(join(home, '.QuillmarBridge'));
const config = { importMode: 'dicom', dicomAet: 'STORESCP', dicomHost: '127.0.0.1', dicomPort: Number(port) };
if (historyParent) config.historyDir = join(historyParent, 'history');
writeFileSync(join(home, '.QuillmarBridge', 'config.json'), JSON.stringify(config));

const token = 'bench';
const server = spawn(devserver, ['--port', '0', '--token', token], {
  env: { ...process.env, XDG_CONFIG_HOME: home },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((ok) => createInterface({ input: server.stdout }).once('line', ok));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const count = readdirSync(folder).length;
  for (let i = 0; i < runs; i++) {
    let medium = folder;
    if (historyParent) {
      medium = join(historyParent, `medium-${i}`);
      execFileSync('cp', ['-r', folder, medium]);
    }
    const page = await browser.newPage();
    page.setDefaultTimeout(600_000);
    await page.goto(`${url}#token=${token}`);
    await page.getByRole('tab', { name: '💿 CD / USB' }).click();
    await page.getByLabel('Pfad').fill(medium);
    await page.getByRole('button', { name: 'Scannen' }).click();
    const button = page.getByRole('button', { name: `${count} Datei(en) importieren` });
    await button.waitFor();
    const start = performance.now();
    await button.click();
    await page.getByText(`${count}/${count} erfolgreich hochgeladen`).waitFor();
    console.log(Math.round(performance.now() - start));
    await page.close();
    if (historyParent) rmSync(medium, { recursive: true, force: true });
  }
} finally {
  await browser.close();
  server.kill();
  rmSync(home, { recursive: true, force: true });
}
