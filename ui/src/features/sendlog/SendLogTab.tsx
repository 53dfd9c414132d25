// The send log: every DICOM send, newest first, kept across program starts.
import { useState } from 'react';
import { Alert, Button } from '../../components/ui';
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

export function SendLogTab({ sendLog, problem = '' }: { sendLog: SendLogEntry[]; problem?: string }) {
  const problemAlert = problem && <Alert type="error">{problem}</Alert>;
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
      {[...sendLog].reverse().map((entry, i) => {
        const { what, origin } = describeEntry(entry);
        return (
          <section className="card send-entry" key={sendLog.length - i}>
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
                {entry.errors.map((e, j) => (
                  <div key={j}>{e}</div>
                ))}
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}
