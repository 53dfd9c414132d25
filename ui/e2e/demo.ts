// The demo sandbox behind scripts/demo: the stand-in source portal, the
// stand-in practice portal and Orthanc on loopback, a demo settings profile
// in a folder of its own (the user's settings stay untouched), and the window.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ANSWERS, PracticePortal, SourcePortal } from './standins';

const BUILD_DIR = process.env.QZ_BUILD_DIR ?? resolve(__dirname, '../../build');
// The sample medium: a CD's folder tree with its DICOMDIR, from pydicom's
// test files. The demo imports a copy of its own, since an import moves the
// files it has sent out of the folder it scanned.
const SAMPLE_MEDIUM = '/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests';

function freePort(): Promise<number> {
  return new Promise((ok) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'quillmar-demo-'));
  const source = await new SourcePortal().start();
  const portal = await new PracticePortal().start();
  const [dicomPort, httpPort] = [await freePort(), await freePort()];
  const orthancConfig = join(home, 'orthanc.json');
  writeFileSync(
    orthancConfig,
    JSON.stringify({
      Name: 'Demo-PACS',
      StorageDirectory: join(home, 'orthanc'),
      IndexDirectory: join(home, 'orthanc'),
      HttpPort: httpPort,
      DicomPort: dicomPort,
      DicomAet: 'ORTHANC',
      DicomCheckCalledAet: false,
      RemoteAccessAllowed: false,
      AuthenticationEnabled: false,
    }),
  );
  const orthanc = spawn('Orthanc', [orthancConfig], { stdio: 'ignore' });

  for (const d of ['downloads', 'tmp', 'history', 'errors']) mkdirSync(join(home, d));
  const medium = join(home, 'medium');
  cpSync(SAMPLE_MEDIUM, medium, { recursive: true, dereference: true });
  mkdirSync(join(home, 'config', '.QuillmarBridge'), { recursive: true });
  writeFileSync(
    join(home, 'config', '.QuillmarBridge', 'config.json'),
    JSON.stringify({
      backendUrl: portal.url,
      backendToken: portal.token,
      downloadDir: join(home, 'downloads'),
      importMode: 'portal_dicom',
      localAet: 'DEMO',
      dicomAet: 'ORTHANC',
      dicomHost: '127.0.0.1',
      dicomPort,
      tmpDir: join(home, 'tmp'),
      historyDir: join(home, 'history'),
      historyDays: 30,
      errorDir: join(home, 'errors'),
      errorDays: 90,
    }),
  );

  console.log(`
Quillmar Zuvezo demo (everything on 127.0.0.1, files below ${home})

  DLX link with security questions:  ${source.link('ask')}
    Geburtsdatum des Patienten:       ${ANSWERS.birth.slice(6)}.${ANSWERS.birth.slice(4, 6)}.${ANSWERS.birth.slice(0, 4)}
    PIN aus dem Begleitschreiben:     ${ANSWERS.pin}
  DLX link without questions:        ${source.link('open')}
  A folder to import on "CD / USB":  ${medium}
  Orthanc (the PACS), in a browser:  http://127.0.0.1:${httpPort}/app/explorer.html
  Stand-in practice portal:          ${portal.url}

Switch the import mode under "Einstellungen" to try the others. Close the window to end the demo.
`);
  const window = spawn(join(BUILD_DIR, 'quillmar-zuvezo'), [], {
    stdio: 'inherit',
    env: { ...process.env, XDG_CONFIG_HOME: join(home, 'config') },
  });
  const finish = async () => {
    orthanc.kill();
    await source.stop();
    await portal.stop();
    rmSync(home, { recursive: true, force: true });
    console.log(`Demo ended. The portal received ${portal.jobs.length} DLX job(s) and ${portal.uploads.length} upload(s).`);
    process.exit(0);
  };
  window.on('exit', finish);
  process.on('SIGINT', () => window.kill());
  process.on('SIGTERM', () => window.kill());
}

void main();
