import { renderToStaticMarkup } from 'react-dom/server';
import { expect, test } from 'vitest';
import { unknownFacts, type ScanEntry } from '../../lib/commands';
import { buildTree } from './mediaTree';
import { createMediaStore, MediaTab } from './MediaTab';

const text = (html: string) => html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');

function scanned(files: ScanEntry[]) {
  const store = createMediaStore();
  store.set({ files, tree: buildTree(files), selection: new Set(files.keys()), scannedPath: '/cd' });
  return store;
}

const image = (i: number, patient: string, study: string): ScanEntry => ({
  ...unknownFacts,
  path: `/cd/${study}/${i}`,
  name: `IM${i}`,
  size: 2048,
  patientName: patient,
  patientId: patient.slice(0, 2),
  studyInstanceUid: study,
  studyDate: '20240131',
  studyDescription: `Studie ${study}`,
  modality: 'CT',
  seriesInstanceUid: `${study}.1`,
  seriesNumber: 1,
  instanceNumber: i,
});

test('patients apart with a warning line; each study with its facts and one checkbox', () => {
  const files = [image(1, 'DOE^JANE', '1.1'), image(2, 'DOE^JANE', '1.1'), image(3, 'ROE^JOHN', '2.1')];
  const html = renderToStaticMarkup(<MediaTab settings={{ importMode: 'dicom' }} onSendEntry={() => {}} store={scanned(files)} />);
  expect(text(html)).toContain(
    '|3 DICOM-Datei(en) gefunden|⚠ Auf diesem Datenträger sind Bilder von 2 Patienten. Bitte prüfen Sie vor dem Import, welche Studien Sie übernehmen.|' +
      'Alle auswählen|Keine|' +
      '👤| DOE, JANE · ID DO|▸|31.01.2024 · Studie 1.1|CT · 1 Serie(n) · 2 Bild(er) · 4.0 KB|' +
      '👤| ROE, JOHN · ID RO|▸|31.01.2024 · Studie 2.1|CT · 1 Serie(n) · 1 Bild(er) · 2.0 KB|' +
      'Modus: Nur DICOM-Versand|⬆| 3 Datei(en) importieren|',
  );
  expect(html.match(/type="checkbox"/g)).toHaveLength(2);
});

test('50,000 files of one study, opened: only the rows in view are drawn', () => {
  const files = Array.from({ length: 50_000 }, (_, i) => image(i, 'DOE^JANE', '1.1'));
  const store = scanned(files);
  const tree = store.get().tree!;
  const study = tree.patients[0].studies[0];
  store.set({ open: new Set([study.key, study.series[0].key]) });
  const html = renderToStaticMarkup(<MediaTab settings={{ importMode: 'dicom' }} onSendEntry={() => {}} store={store} />);
  const rows = html.match(/class="file-item tree-file"/g) ?? [];
  expect(rows.length).toBeGreaterThan(5);
  expect(rows.length).toBeLessThan(50);
  expect(text(html)).toContain('50000 DICOM-Datei(en) gefunden');
});

test('a medium taken out mid-scan: its 50,000 unreadable places are named by count, only the first few drawn', () => {
  const store = scanned([image(1, 'DOE^JANE', '1.1')]);
  const unreadable = Array.from({ length: 50_000 }, (_, i) => ({ path: `/cd/A/${i}`, reason: 'No such file or directory (os error 2)' }));
  store.set({ unreadable });
  const html = renderToStaticMarkup(<MediaTab settings={{ importMode: 'dicom' }} onSendEntry={() => {}} store={store} />);
  expect((html.match(/<li/g) ?? []).length).toBeLessThan(20);
  expect(text(html)).toContain('|/cd/A/0: No such file or directory (os error 2)|');
  expect(text(html)).toContain('|… und 49990 weitere Stellen|');
});
