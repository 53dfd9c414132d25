// Asked when the window is closed while an import runs: end it, or go on.
import { useEffect, useState } from 'react';
import { Button } from '../components/ui';
import { cancelAllAndClose, onCloseRequested } from '../lib/jobs';

export function CloseDialog() {
  const [asked, setAsked] = useState(false);
  const [closing, setClosing] = useState(false);
  useEffect(() => onCloseRequested(() => setAsked(true)), []);
  if (!asked) return null;

  const close = () => {
    setClosing(true);
    // The window closes once the cancelled work has ended; should that fail, the question stays open.
    cancelAllAndClose().catch(() => setClosing(false));
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="close-question">
        <p id="close-question">Import läuft – wirklich beenden?</p>
        <div className="row">
          <Button kind="secondary" disabled={closing} onClick={() => setAsked(false)}>
            Weiter importieren
          </Button>
          <Button kind="primary" busy={closing} onClick={close}>
            Beenden
          </Button>
        </div>
      </div>
    </div>
  );
}
