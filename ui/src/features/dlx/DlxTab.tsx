// The DLX import wizard: link, security questions, selection, import, result.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import type { OnSendEntry } from '../../app/App';
import { Alert, Button, Card, Field, Spinner } from '../../components/ui';
import { invoke, type DesktopConfig, type DicomSendResult } from '../../lib/bridge';
import { formatDicomDate, formatPatientName } from '../../lib/format';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import { dicomSendRequest, failureText, isConnected, planImport, sendTarget } from '../../lib/importPlan';
import {
  convertTfaAnswer,
  DlxError,
  dlxRequest,
  endpointOf,
  exchangeToken,
  isImportable,
  listStudies,
  parseJson,
  questionText,
  studyLabel,
  unquote,
  type DataItem,
  type LinkAnswer,
  type TfaQuestion,
} from './dlx';

enum Step {
  URL = 1,
  TFA = 2,
  SELECT = 3,
  IMPORTING = 4,
  DONE = 5,
}

interface Outcome {
  portalStarted: boolean;
  succeeded: number;
  total: number;
  errors: string[];
}

async function portalJob(settings: DesktopConfig, base: string, jwt: string, studies: { id: string; label: string }[]) {
  const res = await fetch(`${settings.backendUrl}/api/import/dlx/jobs`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${settings.backendToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ baseUrl: base, jwt, studies }),
  });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
}

export function DlxTab({ settings, onSendEntry }: { settings: DesktopConfig; onSendEntry: OnSendEntry }) {
  const [step, setStep] = useState(Step.URL);
  const [link, setLink] = useState('');
  const [base, setBase] = useState('');
  const [linkToken, setLinkToken] = useState('');
  const [questions, setQuestions] = useState<TfaQuestion[]>([]);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const [accessToken, setAccessToken] = useState('');
  const [studies, setStudies] = useState<DataItem[]>([]);
  const [selection, setSelection] = useState<string[]>([]);
  const [progress, setProgress] = useState({ done: 0, total: 0 });
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [current, setCurrent] = useState<{ label: string; bytes: number | null } | null>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  // Work that started goes on after the tab is left; only the screen stops following it.
  const safely = <T,>(set: (v: T) => void) => (v: T) => mounted.current && set(v);

  const reset = () => {
    setStep(Step.URL);
    setLink('');
    setBase('');
    setLinkToken('');
    setQuestions([]);
    setAnswers({});
    setAccessToken('');
    setStudies([]);
    setSelection([]);
    setProgress({ done: 0, total: 0 });
    setMessage('');
    setBusy(false);
    setOutcome(null);
  };

  const showList = (items: DataItem[]) => {
    setStudies(items);
    setSelection(items.filter(isImportable).map((i) => i.id));
    setStep(Step.SELECT);
  };

  const resolve = async (e: FormEvent) => {
    e.preventDefault();
    setMessage('');
    setBusy(true);
    try {
      const trimmed = link.trim();
      const result = await dlxRequest(trimmed, 'GET', { 'X-DICOM-LINK-EXCHANGE': '1' });
      const parsed = parseJson(result.body);
      const answer = parsed && typeof parsed === 'object' ? (parsed as LinkAnswer) : undefined;
      const endpoint = endpointOf(trimmed, result.finalUrl, answer);
      if (!endpoint) {
        setMessage('Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.');
        return;
      }
      setBase(endpoint.base);
      setLinkToken(endpoint.token);
      const asked = answer?.tfaQuestion ?? [];
      if (asked.length === 0) {
        const token = unquote(await exchangeToken(endpoint.base, endpoint.token, []));
        setAccessToken(token);
        showList(await listStudies(endpoint.base, token));
      } else {
        setQuestions(asked);
        setAnswers(Object.fromEntries(asked.map((q) => [q.questionId, ''])));
        setStep(Step.TFA);
      }
    } catch (err) {
      setMessage(`Server nicht erreichbar: ${failureText(err)}`);
    } finally {
      setBusy(false);
    }
  };

  const verify = async (e: FormEvent) => {
    e.preventDefault();
    setMessage('');
    setBusy(true);
    try {
      let token: string;
      try {
        const list = questions.map((q) => ({
          questionId: q.questionId,
          answer: convertTfaAnswer(answers[q.questionId] ?? '', q.answerFormat),
        }));
        token = unquote((await exchangeToken(base, linkToken, list)).trim());
      } catch (err) {
        setMessage(
          err instanceof DlxError && err.status === 403
            ? 'Die Angaben sind korrekt, aber der Zugangslink ist abgelaufen. Bitte wenden Sie sich an die einsendende Einrichtung.'
            : 'Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben.',
        );
        return;
      }
      setAccessToken(token);
      try {
        showList(await listStudies(base, token));
      } catch (err) {
        setMessage(
          `Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: ${failureText(err)}`,
        );
      }
    } finally {
      setBusy(false);
    }
  };

  const toggle = (id: string) =>
    setSelection((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));

  const runImport = async () => {
    const plan = planImport(settings);
    if ('message' in plan) {
      setMessage(plan.message);
      return;
    }
    setMessage('');
    setBusy(true);
    const ids = [...selection];
    const byId = new Map(studies.map((s) => [s.id, s]));
    const errors: string[] = [];
    let portalStarted = false;
    let processed = 0;
    let failedStudies = 0;
    setProgress({ done: 0, total: ids.length });
    setStep(Step.IMPORTING);

    if (plan.portal) {
      try {
        await portalJob(settings, base, accessToken, ids.map((id) => ({ id, label: studyLabel(byId.get(id) ?? { id }, id) })));
        portalStarted = true;
      } catch (err) {
        errors.push(`Import ins Portal konnte nicht gestartet werden: ${failureText(err)}`);
      }
    }

    if (plan.local || plan.dicom) {
      const work = `${settings.tmpDir || settings.downloadDir || '.'}/dlx-tmp`;
      for (const id of ids) {
        const item = byId.get(id) ?? { id };
        const zipName = `dlx-${item.studyInstanceUID || id}.zip`;
        const outputDir = plan.dicom ? work : settings.downloadDir;
        safely(setCurrent)({ label: studyLabel(item, id), bytes: null });
        // The download reports how much has arrived; the screen asks twice a second.
        const poll = setInterval(() => {
          invoke<number | null>('dlx_download_progress', { outputDir, filename: zipName })
            .then((bytes) => safely(setCurrent)({ label: studyLabel(item, id), bytes }))
            .catch(() => {});
        }, 500);
        try {
          const zipPath = await invoke<string>('dlx_download_to_file', {
            url: `${base}/download/${id}`,
            headers: { Authorization: `Bearer ${accessToken}` },
            outputDir,
            filename: zipName,
          }).finally(() => clearInterval(poll));
          if (plan.dicom) await sendStudy(zipPath, `${work}/${id}`);
        } catch (err) {
          errors.push(`${studyLabel(item, id)}: ${failureText(err)}`);
          failedStudies += 1;
        }
        processed += 1;
        safely(setProgress)({ done: processed, total: ids.length });
      }
    }

    safely(setCurrent)(null);
    safely(setOutcome)({ portalStarted, succeeded: processed - failedStudies, total: ids.length, errors });
    safely(setStep)(Step.DONE);
    safely(setBusy)(false);
  };

  // Unpacks one study and sends it; problems with the container go to the send log only.
  const sendStudy = async (zipPath: string, outputDir: string) => {
    let files: string[];
    try {
      files = await invoke<string[]>('extract_dicom_zip', { zipPath, outputDir });
      if (files.length === 0) throw 'Keine DICOM-Dateien im ZIP-Container gefunden';
    } catch (err) {
      if (settings.errorDir) await invoke('move_to_dir', { src: zipPath, destDir: settings.errorDir }).catch(() => {});
      onSendEntry({ target: sendTarget(settings), sent: 0, failed: 1, errors: [failureText(err)] });
      return;
    }
    const result = await invoke<DicomSendResult>('dicom_send', { request: dicomSendRequest(settings, files) });
    const destDir = result.sent > 0 && settings.historyDir ? settings.historyDir : result.failed > 0 && settings.errorDir ? settings.errorDir : null;
    if (destDir) await invoke('move_to_dir', { src: zipPath, destDir }).catch(() => {});
    // The unpacked copy has served its purpose; the ZIP keeps the study.
    await invoke('cleanup_old_files', { dir: outputDir, days: 0 }).catch(() => {});
    onSendEntry({ ...result, target: sendTarget(settings) });
  };

  const mode = modeInfo(effectiveMode(settings.importMode));
  return (
    <div>
      {!isConnected(settings) && (
        <Alert>⚠ Kein Backend konfiguriert — DLX-Download möglich, Upload ins Portal erfordert Backend-Einstellungen.</Alert>
      )}
      {message && <Alert type="error">{message}</Alert>}

      {step === Step.URL && (
        <Card title="DLX-Link eingeben">
          <form onSubmit={resolve}>
            <Field label="DLX-URL" htmlFor="dlxUrl">
              <input
                id="dlxUrl"
                type="url"
                required
                value={link}
                placeholder="https://dlx.beispiel-klinik.de/dlx/v1/token/ABCDE"
                onChange={(e) => setLink(e.target.value)}
              />
            </Field>
            <p className="muted hint">Den Link erhalten Sie von der einsendenden Einrichtung.</p>
            <button type="submit" className="btn btn-primary" disabled={busy}>
              {busy ? <Spinner /> : <span aria-hidden="true">🔗</span>}
              Verbinden
            </button>
          </form>
        </Card>
      )}

      {step === Step.TFA && (
        <Card title="Sicherheitsfragen">
          <form onSubmit={verify}>
            {questions.map((q) => (
              <Field key={q.questionId} label={questionText(q, document.documentElement.lang || 'de')} htmlFor={`q-${q.questionId}`}>
                <input
                  id={`q-${q.questionId}`}
                  required
                  type={q.answerFormat === 'DATE' ? 'date' : q.questionType === 'PASSWORD' ? 'password' : 'text'}
                  value={answers[q.questionId] ?? ''}
                  onChange={(e) => setAnswers((a) => ({ ...a, [q.questionId]: e.target.value }))}
                />
              </Field>
            ))}
            <div className="row">
              <Button kind="secondary" onClick={reset}>
                Zurück
              </Button>
              <button type="submit" className="btn btn-primary" disabled={busy}>
                {busy ? <Spinner /> : <span aria-hidden="true">✔</span>}
                Verifizieren
              </button>
            </div>
          </form>
        </Card>
      )}

      {step === Step.SELECT && (
        <Card title="Studien auswählen">
          <p className="hint-line">{studies.length} Studie(n) verfügbar</p>
          <div className="file-list">
            {studies.length === 0 && <div className="study-row muted">Keine Studien vorhanden</div>}
            {studies.map((item) => {
              const importable = isImportable(item);
              const details = `${formatDicomDate(item.date) ?? ''} · ${item.modalities ?? ''} · ${item.description || item.studyInstanceUID || ''}`;
              return (
                <label className="study-row" key={item.id}>
                  <input
                    type="checkbox"
                    checked={selection.includes(item.id)}
                    disabled={!importable}
                    onChange={() => toggle(item.id)}
                  />
                  <div>
                    <div className="study-name">{item.patientsName ? formatPatientName(item.patientsName) : '—'}</div>
                    <div className="muted">
                      {details}
                      {item.fileCount ? ` · ${item.fileCount} Serie(n)` : ''}
                    </div>
                    {!importable && (
                      <div className="muted">
                        Nicht importierbar ({item.mimeType}) – nur DICOM-Daten können importiert werden.
                      </div>
                    )}
                  </div>
                </label>
              );
            })}
          </div>
          <p className="muted mode-line">Modus: {mode?.label}</p>
          <div className="row">
            <Button kind="secondary" onClick={reset}>
              Zurück
            </Button>
            <Button kind="primary" icon="⬇" busy={busy} disabled={selection.length === 0} onClick={runImport}>
              {` ${selection.length} Studie(n) importieren`}
            </Button>
          </div>
        </Card>
      )}

      {step === Step.IMPORTING && (
        <section className="card centered importing">
          <div>
            <Spinner /> Importiere … {progress.done}/{progress.total}
          </div>
          {current && (
            <div className="muted">
              {current.label}
              {current.bytes !== null && ` — ${(current.bytes / 1048576).toFixed(1)} MB empfangen`}
            </div>
          )}
        </section>
      )}

      {step === Step.DONE && outcome && (
        <section className="card centered">
          {outcome.portalStarted && (
            <Alert type="success">
              ✔ Import ins Portal gestartet — das Portal lädt die Studien selbst herunter. Den Fortschritt sehen Sie im Portal
              unter „Upload“.
            </Alert>
          )}
          {outcome.succeeded > 0 && (
            <Alert type="success">
              {`✔ ${outcome.succeeded} von ${outcome.total} Studie(n) heruntergeladen bzw. gesendet.`}
            </Alert>
          )}
          {outcome.errors.length > 0 && (
            <Alert type="error">
              {outcome.errors.map((line, i) => (
                <div key={i}>{line}</div>
              ))}
            </Alert>
          )}
          <Button kind="primary" onClick={reset}>
            Weiteren Import starten
          </Button>
        </section>
      )}
    </div>
  );
}
