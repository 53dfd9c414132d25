// The DLX import wizard: link, security questions, selection, import, result.
// Its state lives above the tabs: leaving the tab and coming back shows the
// wizard, and a running import with its progress, as they were.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { DateField } from '../../components/DateField';
import { Alert, Button, Card, Field, ScrollList, SelectAllNone, Spinner } from '../../components/ui';
import { commands, type DesktopConfig } from '../../lib/commands';
import { focusElement, focusLost, useFocusOnChange } from '../../lib/focus';
import { formatDicomDate, formatPatientName, formatTime } from '../../lib/format';
import { parseGermanDate } from '../../lib/germanDate';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import { CANCELLED, failureText, isConnected, planImport } from '../../lib/importPlan';
import { cancelRunning, progressText, startJob } from '../../lib/jobs';
import { portal } from '../../lib/portal';
import type { OnSendEntry } from '../../lib/sendLog';
import { createStore, useStore, type Store } from '../../lib/store';
import { answerQuestions, followLink } from './connect';
import { isImportable, questionText, type DataItem, type TfaQuestion } from './dlx';
import { newRun, newRunId, refusalFor, runDlxImport, withProgress, type DlxRun } from './importDlx';

export enum Step {
  URL = 1,
  TFA = 2,
  SELECT = 3,
  IMPORTING = 4,
  DONE = 5,
}

interface Wizard {
  step: Step;
  link: string;
  base: string;
  linkToken: string;
  questions: TfaQuestion[];
  answers: Record<string, string>;
  accessToken: string;
  studies: DataItem[];
  selection: string[];
  message: string;
  busy: boolean;
  /** The run that the IMPORTING and DONE steps show. */
  runId: string | null;
}

export interface DlxState extends Wizard {
  /** Imports of this page visit: running, or finished and not yet put away. */
  runs: DlxRun[];
}

const initialWizard = (): Wizard => ({
  step: Step.URL,
  link: '',
  base: '',
  linkToken: '',
  questions: [],
  answers: {},
  accessToken: '',
  studies: [],
  selection: [],
  message: '',
  busy: false,
  runId: null,
});

export function createDlxStore(): Store<DlxState> {
  return createStore<DlxState>({ ...initialWizard(), runs: [] });
}

/** The study under way and how far its step has come. */
function currentLine(run: DlxRun): string | null {
  const current = run.current;
  if (!current) return null;
  const d = current.progress?.stage === 'download' ? current.progress : null;
  if (!d) {
    const text = progressText(current.progress);
    return text ? `${current.label} — ${text}` : current.label;
  }
  if (d.waiting !== null) {
    const at = formatTime(new Date(Date.now() + d.waiting * 1000));
    return `${current.label} — Die Quelle bittet zu warten. Nächster Versuch (${d.attempt}.) um ${at}, in ${d.waiting} s.`;
  }
  return `${current.label} — ${(d.bytes / 1048576).toFixed(1)} MB empfangen`;
}

/** A running import's progress, or a finished one's result. */
function RunCard({
  run,
  onCancel,
  onRetry,
  children,
}: {
  run: DlxRun;
  onCancel: () => void;
  onRetry: () => void;
  children?: ReactNode;
}) {
  const ref = useRef<HTMLElement>(null);
  // An import that ends comes into view with its result.
  useEffect(() => {
    if (run.finished) ref.current?.scrollIntoView({ block: 'nearest' });
  }, [run.finished]);

  if (!run.finished) {
    const line = currentLine(run);
    return (
      <section className="card centered importing" ref={ref}>
        <div data-focus-here>
          <Spinner /> Importiere … {run.done}/{run.total}
        </div>
        {line && <div className="muted progress-line">{line}</div>}
        <Button kind="secondary" busy={run.cancelled} onClick={onCancel}>
          Abbrechen
        </Button>
        {children}
      </section>
    );
  }
  const succeeded = run.studies.filter((s) => s.ok).length;
  const lostToPacs = run.source ? run.studies.filter((s) => s.pacsLost).length : 0;
  return (
    <section className="card centered run-result" ref={ref} data-focus-here>
      {run.cancelled && <Alert>{CANCELLED}</Alert>}
      {run.portalStarted && (
        <Alert type="success">
          ✔ Import ins Portal gestartet — das Portal lädt die Studien selbst herunter. Den Fortschritt sehen Sie im Portal
          unter „Upload“.
        </Alert>
      )}
      {run.processing && succeeded > 0 && (
        <Alert type="success">{`✔ ${succeeded} von ${run.total} Studie(n) heruntergeladen bzw. gesendet.`}</Alert>
      )}
      {run.errors.length > 0 && (
        <Alert type="error">
          {run.errors.map((line, i) => (
            <div key={i}>{line}</div>
          ))}
        </Alert>
      )}
      {run.studies.length > 0 && (
        <ScrollList className="study-results" label="Ergebnis je Studie">
          {run.studies.map((s) => (
            <div className="file-item" key={s.id}>
              <span className={s.ok ? 'chip chip-ok' : 'chip chip-fail'}>{s.ok ? 'OK' : 'Fehler'}</span>
              <span className="file-name" title={s.label}>
                {s.label}
              </span>
              {s.reason && <span className="result-reason">{s.reason}</span>}
            </div>
          ))}
        </ScrollList>
      )}
      {lostToPacs > 0 && (
        <Button kind="primary" onClick={onRetry}>
          {`${lostToPacs} Studie(n) erneut importieren`}
        </Button>
      )}
      {children}
    </section>
  );
}

export function DlxTab({
  settings,
  onSendEntry,
  store,
}: {
  settings: DesktopConfig;
  onSendEntry: OnSendEntry;
  store: Store<DlxState>;
}) {
  const s = useStore(store);
  const set = store.set;
  // The step's cards: the focus goes into them when the step changes, and
  // back into them when a request ends with the focus lost (a message shown).
  const stepArea = useRef<HTMLDivElement>(null);
  useFocusOnChange(s.step, () => stepArea.current);
  useFocusOnChange(s.busy, () => (!s.busy && focusLost() ? stepArea.current : null));
  // Date answers that are no date are pointed out once the form was sent.
  const [datesChecked, setDatesChecked] = useState(false);

  // Back to the link; a running import goes on and stays in view above the wizard.
  const reset = () => {
    setDatesChecked(false);
    store.update((st) => ({
      ...st,
      ...initialWizard(),
      runs: st.runs.filter((r) => !(r.id === st.runId && r.finished)),
    }));
  };

  const showList = (items: DataItem[]) =>
    set({ studies: items, selection: items.filter(isImportable).map((i) => i.id), step: Step.SELECT });

  const resolve = async (e: FormEvent) => {
    e.preventDefault();
    set({ message: '', busy: true });
    try {
      const outcome = await followLink(store.get().link, portal);
      if ('message' in outcome) set({ message: outcome.message });
      else if ('questions' in outcome) {
        const { base, linkToken, questions } = outcome;
        set({ base, linkToken, questions, answers: Object.fromEntries(questions.map((q) => [q.questionId, ''])), step: Step.TFA });
      } else {
        set({ base: outcome.base, linkToken: outcome.linkToken, accessToken: outcome.accessToken });
        showList(outcome.studies);
      }
    } catch (err) {
      set({ message: `Server nicht erreichbar: ${failureText(err)}` });
    } finally {
      set({ busy: false });
    }
  };

  const verify = async (e: FormEvent) => {
    e.preventDefault();
    const { questions, answers: typed, base, linkToken } = store.get();
    // A date is typed as TT.MM.JJJJ and goes on as the calendar date it names.
    const answers = { ...typed };
    for (const q of questions) {
      if (q.answerFormat !== 'DATE') continue;
      const date = parseGermanDate(typed[q.questionId] ?? '');
      if (date === null) {
        setDatesChecked(true);
        focusElement(document.getElementById(`q-${q.questionId}`));
        return;
      }
      answers[q.questionId] = date;
    }
    set({ message: '', busy: true });
    try {
      const outcome = await answerQuestions(base, linkToken, questions, answers, portal);
      if ('message' in outcome) set({ message: outcome.message });
      else {
        set({ accessToken: outcome.accessToken });
        showList(outcome.studies);
      }
    } finally {
      set({ busy: false });
    }
  };

  const selectAll = () =>
    store.update((st) => {
      const more = st.studies.filter((i) => isImportable(i) && !st.selection.includes(i.id)).map((i) => i.id);
      return { ...st, selection: [...st.selection, ...more] };
    });

  const toggle = (id: string) =>
    store.update((st) => ({
      ...st,
      selection: st.selection.includes(id) ? st.selection.filter((x) => x !== id) : [...st.selection, id],
    }));

  const runImport = () => {
    const st = store.get();
    const byId = new Map(st.studies.map((i) => [i.id, i]));
    return startRun(st.selection.map((id) => byId.get(id) ?? { id }), st.base, st.accessToken);
  };

  // The studies a lost DICOM node cost, in a new run shown in place of the old one.
  // The portal had its turn in the old run: it is not given the studies a second time.
  const retry = (old: DlxRun) => {
    if (!old.source) return;
    const again = new Set(old.studies.filter((st) => st.pacsLost).map((st) => st.id));
    const items = old.source.items.filter((i) => again.has(i.id));
    return startRun(items, old.source.base, old.source.accessToken, old.id);
  };

  // `replaces`: the finished run whose card the new one takes; its studies go to the PACS (or folder) only.
  const startRun = async (items: DataItem[], base: string, accessToken: string, replaces?: string) => {
    const planned = planImport(settings);
    if ('message' in planned) {
      set({ message: planned.message });
      return;
    }
    const plan = replaces ? { ...planned, portal: false } : planned;
    if (!plan.portal && !plan.local && !plan.dicom) {
      set({ message: 'Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen.' });
      return;
    }
    const st = store.get();
    const refusal = refusalFor(items, st.runs);
    if (refusal) {
      set({ message: refusal });
      return;
    }
    const run = newRun(newRunId(), items, plan, { base, accessToken });
    store.update((x) => ({
      ...x,
      message: '',
      busy: true,
      step: Step.IMPORTING,
      runId: run.id,
      runs: [...x.runs.filter((r) => r.id !== replaces), run],
    }));
    const update = (change: (r: DlxRun) => DlxRun) =>
      store.update((x) => ({ ...x, runs: x.runs.map((r) => (r.id === run.id ? change(r) : r)) }));
    // The run's id is the job id of its long commands.
    const job = startJob(run.id, (progress) => update((r) => withProgress(r, progress)));
    try {
      await runDlxImport({
        run,
        settings,
        plan,
        base,
        accessToken,
        items,
        onSendEntry,
        calls: { ...commands, ...portal },
        update,
        signal: job.signal,
      });
    } finally {
      job.finish();
    }
    store.update((x) => (x.runId === run.id && x.step === Step.IMPORTING ? { ...x, step: Step.DONE, busy: false } : x));
  };

  const cancel = (id: string) => {
    cancelRunning(id);
    store.update((x) => ({ ...x, runs: x.runs.map((r) => (r.id === id && !r.finished ? { ...r, cancelled: true } : r)) }));
  };

  const dismiss = (id: string) => store.update((x) => ({ ...x, runs: x.runs.filter((r) => r.id !== id) }));

  const shownRun = s.step === Step.IMPORTING || s.step === Step.DONE ? s.runs.find((r) => r.id === s.runId) : undefined;
  const otherRuns = s.runs.filter((r) => r !== shownRun);
  const mode = modeInfo(effectiveMode(settings.importMode));
  return (
    <div>
      {!isConnected(settings) && (
        <Alert>⚠ Kein Backend konfiguriert — DLX-Download möglich, Upload ins Portal erfordert Backend-Einstellungen.</Alert>
      )}
      {s.message && <Alert type="error">{s.message}</Alert>}

      {otherRuns.map((run) => (
        <RunCard run={run} key={run.id} onCancel={() => cancel(run.id)} onRetry={() => void retry(run)}>
          {run.finished && (
            <Button kind="secondary" onClick={() => dismiss(run.id)}>
              Ausblenden
            </Button>
          )}
        </RunCard>
      ))}

      <div ref={stepArea}>
        {s.step === Step.URL && (
          <Card title="DLX-Link eingeben">
            <form onSubmit={resolve}>
              <Field label="DLX-URL" htmlFor="dlxUrl">
                <input
                  id="dlxUrl"
                  type="url"
                  required
                  value={s.link}
                  placeholder="https://dlx.beispiel-klinik.de/dlx/v1/token/ABCDE"
                  onChange={(e) => set({ link: e.target.value })}
                />
              </Field>
              <p className="muted hint">Den Link erhalten Sie von der einsendenden Einrichtung.</p>
              <button type="submit" className="btn btn-primary" disabled={s.busy}>
                {s.busy ? <Spinner /> : <span aria-hidden="true">🔗</span>}
                Verbinden
              </button>
            </form>
          </Card>
        )}

        {s.step === Step.TFA && (
          <Card title="Sicherheitsfragen">
            <form onSubmit={verify}>
              {s.questions.map((q) => (
                <Field key={q.questionId} label={questionText(q, document.documentElement.lang || 'de')} htmlFor={`q-${q.questionId}`}>
                  {q.answerFormat === 'DATE' ? (
                    <DateField
                      id={`q-${q.questionId}`}
                      required
                      showInvalid={datesChecked}
                      value={s.answers[q.questionId] ?? ''}
                      onChange={(text) => set({ answers: { ...store.get().answers, [q.questionId]: text } })}
                    />
                  ) : (
                    <input
                      id={`q-${q.questionId}`}
                      required
                      type={q.questionType === 'PASSWORD' ? 'password' : 'text'}
                      value={s.answers[q.questionId] ?? ''}
                      onChange={(e) => set({ answers: { ...store.get().answers, [q.questionId]: e.target.value } })}
                    />
                  )}
                </Field>
              ))}
              <div className="row">
                <Button kind="secondary" onClick={reset}>
                  Zurück
                </Button>
                <button type="submit" className="btn btn-primary" disabled={s.busy}>
                  {s.busy ? <Spinner /> : <span aria-hidden="true">✔</span>}
                  Verifizieren
                </button>
              </div>
            </form>
          </Card>
        )}

        {s.step === Step.SELECT && (
          <Card title="Studien auswählen" focusHeading>
            <p className="hint-line">{s.studies.length} Studie(n) verfügbar</p>
            {s.studies.length > 0 && <SelectAllNone onAll={selectAll} onNone={() => set({ selection: [] })} />}
            <div className="file-list">
              {s.studies.length === 0 && <div className="study-row muted">Keine Studien vorhanden</div>}
              {s.studies.map((item) => {
                const importable = isImportable(item);
                const details = `${formatDicomDate(item.date) ?? ''} · ${item.modalities ?? ''} · ${item.description || item.studyInstanceUID || ''}`;
                return (
                  <label className="study-row" key={item.id}>
                    <input
                      type="checkbox"
                      checked={s.selection.includes(item.id)}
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
              <Button kind="primary" icon="⬇" busy={s.busy} disabled={s.selection.length === 0} onClick={runImport}>
                {` ${s.selection.length} Studie(n) importieren`}
              </Button>
            </div>
          </Card>
        )}

        {shownRun && (
          <RunCard run={shownRun} onCancel={() => cancel(shownRun.id)} onRetry={() => void retry(shownRun)}>
            {/* While a run goes on, another link can be opened; the run stays in view above it. */}
            <Button kind={shownRun.finished ? 'primary' : 'secondary'} onClick={reset}>
              Weiteren Import starten
            </Button>
          </RunCard>
        )}
      </div>
    </div>
  );
}
