import { describe, expect, test } from 'vitest';
import { unknownFacts, type ScanEntry } from '../../lib/commands';
import { buildTree, countTicked, knownPatients, patientLabel, seriesLabel, setTicked, studyFacts, studyLabel, tickedStudies, treeRows, type MediaTree } from './mediaTree';

/** A file as the scan reports it; `h` the header's values (absent: unreadable). */
function file(path: string, h?: Partial<ScanEntry>): ScanEntry {
  const name = path.split('/').pop()!;
  return { ...unknownFacts, path, name, size: 1000, ...h } as ScanEntry;
}
const jane = { patientName: 'DOE^JANE', patientId: 'P1', birthDate: '19700101' };
const john = { patientName: 'ROE^JOHN', patientId: 'P2', birthDate: '19650505' };
const ct = (series: number, instance: number) => ({
  ...jane, studyInstanceUid: '1.1', studyDate: '20240131', studyDescription: 'CT Thorax', modality: 'CT',
  seriesInstanceUid: `1.1.${series}`, seriesNumber: series, seriesDescription: `Serie ${series}`, instanceNumber: instance,
});

/** The tree as text: patients, their studies with their series and files, in order. */
function outline(tree: MediaTree): string[] {
  return tree.patients.flatMap((p) => [
    patientLabel(p),
    ...p.studies.flatMap((s) => [
      `  ${studyLabel(s)} | ${studyFacts(s)}`,
      ...s.series.map((r) => `    ${seriesLabel(r)}: ${r.files.map((i) => tree.files[i].name).join(' ')}`),
    ]),
  ]);
}

// name, the scan's files; then the outline and how many patients the warning counts.
test.each<[string, ScanEntry[], string[], number]>([
  ['two patients, each with a study', [
    file('/cd/A/1', { ...jane, studyInstanceUid: '1.1', studyDate: '20240131', studyDescription: 'CT Thorax', modality: 'CT', seriesInstanceUid: '1.1.1', seriesNumber: 1 }),
    file('/cd/B/1', { ...john, studyInstanceUid: '2.1', studyDate: '20230102', modality: 'MR', seriesInstanceUid: '2.1.1', seriesNumber: 3, seriesDescription: 'T2' }),
  ], [
    'DOE, JANE · geb. 01.01.1970 · ID P1',
    '  31.01.2024 · CT Thorax | CT · 1 Serie(n) · 1 Bild(er) · 1000 B',
    '    Serie 1 · CT · 1 Bild(er): 1',
    'ROE, JOHN · geb. 05.05.1965 · ID P2',
    '  02.01.2023 · ohne Beschreibung | MR · 1 Serie(n) · 1 Bild(er) · 1000 B',
    '    Serie 3 · T2 · MR · 1 Bild(er): 1',
  ], 2],
  // Read from each file's header (no DICOMDIR): series in number order, files by instance number across folders.
  ['a study without DICOMDIR, a series across folders', [
    file('/cd/X/b', ct(2, 2)),
    file('/cd/Y/a', ct(2, 1)),
    file('/cd/Y/c', ct(1, 10)),
    file('/cd/X/z', ct(2, 3)),
  ], [
    'DOE, JANE · geb. 01.01.1970 · ID P1',
    '  31.01.2024 · CT Thorax | CT · 2 Serie(n) · 4 Bild(er) · 3.9 KB',
    '    Serie 1 · Serie 1 · CT · 1 Bild(er): c',
    '    Serie 2 · Serie 2 · CT · 3 Bild(er): a b z',
  ], 1],
  // Files whose header could not be read come last, as "unbekannt"; they are no patient of the warning.
  ['files without headers', [
    file('/cd/README.dcm'),
    file('/cd/A/1', ct(1, 1)),
    file('/cd/DICOMDIR', { patientName: null, studyInstanceUid: null }),
  ], [
    'DOE, JANE · geb. 01.01.1970 · ID P1',
    '  31.01.2024 · CT Thorax | CT · 1 Serie(n) · 1 Bild(er) · 1000 B',
    '    Serie 1 · Serie 1 · CT · 1 Bild(er): 1',
    'unbekannt',
    '  unbekannt | 1 Serie(n) · 2 Bild(er) · 2.0 KB',
    '    Serie unbekannt · 2 Datei(en): DICOMDIR README.dcm',
  ], 1],
  // The same id under another name is shown as another patient, so the warning speaks up.
  ['one id, two names', [
    file('/cd/1', { ...jane, studyInstanceUid: '1.1' }),
    file('/cd/2', { ...jane, patientName: 'DOE^JANET', studyInstanceUid: '1.2' }),
  ], [
    'DOE, JANE · geb. 01.01.1970 · ID P1',
    '  ohne Datum · ohne Beschreibung | 1 Serie(n) · 1 Bild(er) · 1000 B',
    '    Serie unbekannt · 1 Datei(en): 1',
    'DOE, JANET · geb. 01.01.1970 · ID P1',
    '  ohne Datum · ohne Beschreibung | 1 Serie(n) · 1 Bild(er) · 1000 B',
    '    Serie unbekannt · 1 Datei(en): 2',
  ], 2],
  // One study UID in the headers of two patients (a copy made wrongly, a merged record): each patient shows
  // their own images, never another's under their name, and the warning speaks up.
  ['one study UID under two patient ids', [
    file('/cd/A/1', ct(1, 1)),
    file('/cd/B/1', { ...ct(1, 2), ...john }),
    file('/cd/A/2', ct(1, 3)),
  ], [
    'DOE, JANE · geb. 01.01.1970 · ID P1',
    '  31.01.2024 · CT Thorax | CT · 1 Serie(n) · 2 Bild(er) · 2.0 KB',
    '    Serie 1 · Serie 1 · CT · 2 Bild(er): 1 2',
    'ROE, JOHN · geb. 05.05.1965 · ID P2',
    '  31.01.2024 · CT Thorax | CT · 1 Serie(n) · 1 Bild(er) · 1000 B',
    '    Serie 1 · Serie 1 · CT · 1 Bild(er): 1',
  ], 2],
])('%s', (_name, files, expected, patients) => {
  const tree = buildTree(files);
  expect(outline(tree)).toEqual(expected);
  expect(knownPatients(tree)).toBe(patients);
});

describe('ticking', () => {
  const files = [file('/cd/1', ct(1, 1)), file('/cd/2', ct(2, 1)), file('/cd/3', ct(2, 2)), file('/cd/x')];
  const tree = buildTree(files);
  const study = tree.patients[0].studies[0];

  test('a study, a series, a file; a moved file stays unticked', () => {
    const gone = new Set([2]);
    let sel = setTicked(new Set(), gone, study.files, true);
    expect([...sel].sort()).toEqual([0, 1]);
    let t = countTicked(tree, sel, gone);
    expect([t.study[study.id], t.studyAvailable[study.id]]).toEqual([2, 2]);
    sel = setTicked(sel, gone, study.series[1].files, false);
    t = countTicked(tree, sel, gone);
    expect([t.series[study.series[0].id], t.series[study.series[1].id]]).toEqual([1, 0]);
    expect(tickedStudies(tree, new Set(files.keys()), gone).map((s) => s.files.map((f) => f.name))).toEqual([['1', '2'], ['x']]);
  });

  test('rows: series of open studies, files of open series', () => {
    const kinds = (open: string[]) => treeRows(tree, new Set(open)).map((r) => r.kind).join(' ');
    expect(kinds([])).toBe('patient study patient study');
    expect(kinds([study.key, study.series[1].key])).toBe('patient study series series file file patient study');
  });

  test('a study of 10,000 files among 50,000 ticks in one pass', () => {
    const many = Array.from({ length: 50_000 }, (_, i) =>
      file(`/cd/${i}`, { ...ct(i % 5, i), studyInstanceUid: `1.${i % 5}` }),
    );
    const big = buildTree(many);
    const s = big.patients[0].studies[0];
    const sel = setTicked(new Set(), new Set(), s.files, true);
    expect(sel.size).toBe(10_000);
    expect(countTicked(big, sel, new Set()).study[s.id]).toBe(10_000);
  });
});
