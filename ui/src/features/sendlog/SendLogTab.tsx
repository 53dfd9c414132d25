// The send log: every DICOM send, newest first, kept across program starts;
// searchable, and only the entries in view are drawn.
import './sendlog.css';
import { useMemo, useState } from 'react';
import { Alert, Button } from '../../components/ui';
import { VirtualList } from '../../components/VirtualList';
import { failureText } from '../../lib/importPlan';
import { describeEntry, exportSendLog, type SendLogEntry } from '../../lib/sendLog';

export type { SendLogEntry } from '../../lib/sendLog';

function ExportRow() {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const run = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      const path = await exportSendLog();
      if (path !== null) setOutcome({ ok: true, text: `Sendeprotokoll gespeichert: ${path}` });
    } catch (err) {
      setOutcome({ ok: false, text: `Export fehlgeschlagen: ${failureText(err)}` });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="send-export">
      {outcome && <Alert type={outcome.ok ? 'success' : 'error'}>{outcome.text}</Alert>}
      <Button kind="secondary" icon="📄" busy={busy} onClick={run}>
        Als CSV exportieren
      </Button>
    </div>
  );
}

/** Error lines an entry shows; the CSV export keeps every one. */
const ERROR_LINES = 3;

/** Whether the entry matches every word of the search: patient, study, target, date, origin or file. */
export function matchesSearch(entry: SendLogEntry, words: string[]): boolean {
  if (words.length === 0) return true;
  const { what, origin } = describeEntry(entry);
  const text = [
    entry.target,
    entry.timestamp,
    dayOf(entry.timestamp),
    what,
    origin,
    entry.patientName,
    entry.patientId,
    entry.studyDate,
    entry.studyDescription,
    entry.studyInstanceUid,
    entry.fileName,
  ]
    .filter((v) => v)
    .join('\n')
    .toLocaleLowerCase('de-DE');
  return words.every((w) => text.includes(w));
}

/** A day as D.M.YYYY or DD.MM.YYYY (a comma may follow), as DD.MM.YYYY; null for any other text. */
function fullDay(text: string): string | null {
  const m = /^(\d{1,2})\.(\d{1,2})\.(\d{4}),?$/.exec(text);
  return m ? `${m[1].padStart(2, '0')}.${m[2].padStart(2, '0')}.${m[3]}` : null;
}

/** The day of a send's time stamp ("1.2.2026, 09:05:01") as DD.MM.YYYY, so that a day is found by either form. */
function dayOf(timestamp: string): string {
  return fullDay(timestamp.split(' ')[0] ?? '') ?? '';
}

/** The words of a search text, lower case; a day in either form as DD.MM.YYYY, which finds that day alone. */
export function searchWords(query: string): string[] {
  return query
    .toLocaleLowerCase('de-DE')
    .split(/\s+/)
    .filter((w) => w !== '')
    .map((w) => fullDay(w) ?? w);
}

/** An entry's height on screen: its lines are known, long ones are cut. */
function entryHeight(entry: SendLogEntry): number {
  const { what, origin } = describeEntry(entry);
  const errors = Math.min(entry.errors.length, ERROR_LINES) + (entry.errors.length > ERROR_LINES ? 1 : 0);
  // Padding and border, the head, the chips, the line of what was sent, the errors; then the gap.
  return 42 + 26 + 26 + (what || origin ? 24 : 0) + (errors > 0 ? 4 + errors * 16 : 0) + 12;
}

function EntryCard({ entry }: { entry: SendLogEntry }) {
  const { what, origin } = describeEntry(entry);
  const more = entry.errors.length - ERROR_LINES;
  return (
    <section className="card send-entry">
      <div className="send-head">
        <span className="send-target">{entry.target}</span>
        <span className="muted">{entry.timestamp}</span>
      </div>
      {(what || origin) && (
        <div className="send-what">
          {what && <span className="send-item">{what}</span>}
          {origin && <span className="muted">{origin}</span>}
        </div>
      )}
      <div className="send-chips">
        <span className="chip chip-ok">{entry.sent} gesendet</span>
        {entry.failed > 0 && <span className="chip chip-fail">{entry.failed} fehlgeschlagen</span>}
      </div>
      {entry.errors.length > 0 && (
        <div className="send-errors">
          {entry.errors.slice(0, ERROR_LINES).map((e, j) => (
            <div key={j} title={e}>
              {e}
            </div>
          ))}
          {more > 0 && <div>{`… und ${more} weitere (vollständig im CSV-Export)`}</div>}
        </div>
      )}
    </section>
  );
}

export function SendLogTab({ sendLog, problem = '' }: { sendLog: SendLogEntry[]; problem?: string }) {
  const [query, setQuery] = useState('');
  const problemAlert = problem && <Alert type="error">{problem}</Alert>;
  const words = useMemo(() => searchWords(query), [query]);
  // Newest first; each entry keeps its place in the log as its key.
  const shown = useMemo(() => {
    const out: { entry: SendLogEntry; at: number }[] = [];
    for (let i = sendLog.length - 1; i >= 0; i--) {
      if (matchesSearch(sendLog[i], words)) out.push({ entry: sendLog[i], at: i });
    }
    return out;
  }, [sendLog, words]);
  if (sendLog.length === 0) {
    return (
      <>
        {problemAlert}
        <div className="card send-empty">
          Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder
          "Portal + DICOM-Versand".
        </div>
      </>
    );
  }
  return (
    <div className="send-log">
      {problemAlert}
      <ExportRow />
      <div className="field send-search">
        <input
          type="search"
          aria-label="Sendeprotokoll durchsuchen"
          placeholder="Suchen nach Patient, Studie, Ziel oder Datum …"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      {shown.length === 0 ? (
        <p className="muted">Keine Einträge zu dieser Suche.</p>
      ) : (
        <VirtualList
          rows={shown}
          rowHeight={(r) => entryHeight(r.entry)}
          rowKey={(r) => String(r.at)}
          renderRow={(r) => <EntryCard entry={r.entry} />}
          maxHeight={640}
          className="send-list"
          label="Sendeprotokoll"
        />
      )}
    </div>
  );
}
