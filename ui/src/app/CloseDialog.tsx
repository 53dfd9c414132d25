// Asked when the window is closed while an import runs: end it, or go on.
// The program is asked to close by its window or by a setup that updates
// it; with nothing running the page lets it close at once.
// The question holds the keyboard while it is open: it takes the focus, Tab
// stays inside it, and Escape means "Weiter importieren".
import { useEffect, useRef, useState } from 'react';
import { Button } from '../components/ui';
import { useModalFocus } from '../lib/focus';
import { cancelAllAndClose, onCloseRequested, workRunning } from '../lib/jobs';

export function CloseDialog() {
  const [asked, setAsked] = useState(false);
  const [closing, setClosing] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(
    () =>
      onCloseRequested(() => {
        if (workRunning()) setAsked(true);
        else cancelAllAndClose().catch(() => setAsked(true));
      }),
    [],
  );
  const keepImporting = () => {
    if (!closing) setAsked(false);
  };
  useModalFocus(asked, box, keepImporting);
  if (!asked) return null;

  const close = () => {
    setClosing(true);
    // The window closes once the cancelled work has ended; should that fail, the question stays open.
    cancelAllAndClose().catch(() => setClosing(false));
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="close-question" ref={box}>
        <p id="close-question">Import läuft – wirklich beenden?</p>
        <div className="row">
          <Button kind="secondary" disabled={closing} onClick={keepImporting}>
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
