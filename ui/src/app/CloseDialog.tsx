// Asked when the window is closed while an import runs: end it, or go on.
// The program is asked to close by its window or by a setup that updates
// it; with nothing running the page lets it close at once.
import { useEffect, useState } from 'react';
import { Button } from '../components/ui';
import { cancelAllAndClose, onCloseRequested, workRunning } from '../lib/jobs';

export function CloseDialog() {
  const [asked, setAsked] = useState(false);
  const [closing, setClosing] = useState(false);
  useEffect(
    () =>
      onCloseRequested(() => {
        if (workRunning()) setAsked(true);
        else cancelAllAndClose().catch(() => setAsked(true));
      }),
    [],
  );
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
