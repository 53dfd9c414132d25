import type { DicomSendResult } from '../../lib/bridge';

export interface SendLogEntry extends DicomSendResult {
  target: string;
  timestamp: string;
}

export function SendLogTab({ sendLog }: { sendLog: SendLogEntry[] }) {
  if (sendLog.length === 0) {
    return (
      <div className="card send-empty">
        Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder
        "Portal + DICOM-Versand".
      </div>
    );
  }
  return (
    <div className="send-log">
      {[...sendLog].reverse().map((entry, i) => (
        <section className="card send-entry" key={sendLog.length - i}>
          <div className="send-head">
            <span className="send-target">{entry.target}</span>
            <span className="muted">{entry.timestamp}</span>
          </div>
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
      ))}
    </div>
  );
}
