import { renderToStaticMarkup } from 'react-dom/server';
import { expect, test } from 'vitest';
import { matchesSearch, searchWords, SendLogTab, type SendLogEntry } from './SendLogTab';

const entry = (target: string, sent: number, failed: number, errors: string[] = []): SendLogEntry => ({
  target,
  sent,
  failed,
  errors,
  timestamp: '13.12.2026, 09:05:01',
});

const text = (html: string) => html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');

test('an empty log shows the hint', () => {
  expect(text(renderToStaticMarkup(<SendLogTab sendLog={[]} />))).toBe(
    '|Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus &quot;Nur DICOM-Versand&quot; oder &quot;Portal + DICOM-Versand&quot;.|',
  );
});

test('entries are shown newest first with their chips and errors in order', () => {
  const html = renderToStaticMarkup(
    <SendLogTab
      sendLog={[
        entry('PACS@10.0.0.5:104', 3, 2, ['a.dcm: refused', 'b.dcm: timeout']),
        entry('ORTHANC@127.0.0.1:4242', 0, 1, ['Keine DICOM-Dateien gefunden']),
        entry('PACS@10.0.0.5:104', 12, 0),
      ]}
    />,
  );
  expect(text(html)).toBe(
    '|📄|Als CSV exportieren|' +
      'PACS@10.0.0.5:104|13.12.2026, 09:05:01|12 gesendet|' +
      'ORTHANC@127.0.0.1:4242|13.12.2026, 09:05:01|0 gesendet|1 fehlgeschlagen|Keine DICOM-Dateien gefunden|' +
      'PACS@10.0.0.5:104|13.12.2026, 09:05:01|3 gesendet|2 fehlgeschlagen|a.dcm: refused|b.dcm: timeout|',
  );
  expect(html.match(/chip-ok/g)).toHaveLength(3);
  expect(html.match(/chip-fail/g)).toHaveLength(2);
});

test('entries name what was sent and where it came from', () => {
  const html = renderToStaticMarkup(
    <SendLogTab
      sendLog={[
        {
          ...entry('PACS@10.0.0.5:104', 1, 0),
          kind: 'media',
          source: '/media/cdrom',
          fileName: 'IM0001',
        },
        {
          ...entry('PACS@10.0.0.5:104', 2, 0),
          kind: 'dlx',
          source: 'dlx.klinik.example',
          patientName: 'DOE, JANE',
          studyDate: '31.01.2024',
          studyDescription: null,
        },
      ]}
      problem="Ein Eintrag konnte nicht dauerhaft gespeichert werden: No space left on device (os error 28)"
    />,
  );
  expect(text(html)).toBe(
    '|Ein Eintrag konnte nicht dauerhaft gespeichert werden: No space left on device (os error 28)|📄|Als CSV exportieren|' +
      'PACS@10.0.0.5:104|13.12.2026, 09:05:01|DOE, JANE · 31.01.2024|DLX-Quelle: dlx.klinik.example|2 gesendet|' +
      'PACS@10.0.0.5:104|13.12.2026, 09:05:01|IM0001|CD / USB: /media/cdrom|1 gesendet|',
  );
});

const study = (target: string, patientName: string, studyDate: string, studyDescription: string): SendLogEntry => ({
  ...entry(target, 2, 0),
  kind: 'media',
  source: '/media/cdrom',
  patientName,
  patientId: '4711',
  studyDate,
  studyDescription,
  studyInstanceUid: '1.2.3',
});

test.each([
  ['', 3],
  ['müller', 2],
  ['MÜLLER thorax', 1],
  ['31.01.2024', 1],
  ['orthanc', 1],
  ['13.12.2026', 3],
  ['niemand', 0],
])('the search "%s" finds %i entries', (query, count) => {
  const log = [
    study('PACS@10.0.0.5:104', 'MÜLLER, JÖRG', '31.01.2024', 'CT Thorax'),
    study('PACS@10.0.0.5:104', 'MÜLLER, JÖRG', '02.02.2024', 'MR Knie'),
    study('ORTHANC@127.0.0.1:4242', 'DOE, JANE', '03.03.2024', 'Rö Hand'),
  ];
  expect(log.filter((e) => matchesSearch(e, searchWords(query))).length).toBe(count);
});

test('5,000 entries: only those in view are drawn; a long error list is cut, the export keeps it', () => {
  const log = Array.from({ length: 5000 }, (_, i) => study('PACS@h:104', `PATIENT ${i}`, '31.01.2024', 'CT'));
  log[4999] = { ...log[4999], failed: 5, errors: ['a: 1', 'b: 2', 'c: 3', 'd: 4', 'e: 5'] };
  const html = renderToStaticMarkup(<SendLogTab sendLog={log} />);
  const cards = html.match(/send-entry/g) ?? [];
  expect(cards.length).toBeGreaterThan(0);
  expect(cards.length).toBeLessThan(40);
  // Newest first.
  expect(text(html)).toContain('|PATIENT 4999 · 31.01.2024 · CT|CD / USB: /media/cdrom|2 gesendet|5 fehlgeschlagen|a: 1|b: 2|c: 3|… und 2 weitere (vollständig im CSV-Export)|');
});

// The day of a send is searched as the date field writes it (TT.MM.JJJJ) or as the card shows it
// (D.M.YYYY); either finds that day alone, never the 11th or the 21st; input of any kind is plain text.
test.each([
  ['01.02.2026', 1],
  ['1.2.2026', 1],
  ['11.02.2026', 1],
  ['2.2026', 3],
  ['.*', 0],
  ['(', 0],
  ['x'.repeat(10_000), 0],
  ['ÖZDEMİR', 1],
  ['\u{1F600}', 0],
])('the send day "%s" finds %i entries', (query, count) => {
  const at = (timestamp: string, patientName: string) => ({ ...entry('PACS@10.0.0.5:104', 1, 0), timestamp, patientName });
  const log = [at('1.2.2026, 09:05:01', 'ÖZDEMİR, AYŞE'), at('11.2.2026, 10:00:00', 'DOE, JANE'), at('21.2.2026, 11:00:00', 'DOE, JOHN')];
  expect(log.filter((e) => matchesSearch(e, searchWords(query))).length).toBe(count);
});
