// The media import: scan a folder, see its patients, studies and series,
// tick what to import, import it study by study. Its state lives above the
// tabs: a running import goes on while another tab is open, and its results
// are there on return. Rows read their own part of the state, so that an
// import's progress redraws only the rows it changed.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { Alert, Button, Card, SelectAllNone, Spinner } from '../../components/ui';
import { VirtualList } from '../../components/VirtualList';
import { chooseFolder } from '../../lib/bridge';
import { commands, type DesktopConfig, type ScanEntry, type Unreadable } from '../../lib/commands';
import { focusLost, useFocusOnChange } from '../../lib/focus';
import { formatFileSize } from '../../lib/format';
import { effectiveMode, modeInfo } from '../../lib/importModes';
import { failureText, isConnected, planImport, type ImportPlan } from '../../lib/importPlan';
import { cancelRunning, newJobId, progressText, startJob, type Progress } from '../../lib/jobs';
import { portal } from '../../lib/portal';
import type { OnSendEntry } from '../../lib/sendLog';
import { createStore, useStoreSelect, type Store } from '../../lib/store';
import { runMediaImport, type FileResult, type MediaImportCalls } from './importMedia';
import {
  buildTree,
  countTicked,
  knownPatients,
  patientLabel,
  seriesLabel,
  setTicked,
  studyFacts,
  studyLabel,
  tickedStudies,
  treeRows,
  type MediaTree,
  type SeriesNode,
  type StudyNode,
  type Ticked,
  type TreeRow,
} from './mediaTree';
import { Preview, previewQueue, type PreviewQueue } from './Preview';
import './media.css';

export type { ScanEntry } from '../../lib/commands';
export type { FileResult } from './importMedia';
export { relativeFolders, targetFolder } from './importMedia';

/** How the files of a study fared so far in this import. */
export interface StudyOutcome {
  ok: number;
  failed: number;
}

export interface MediaState {
  path: string;
  scanning: boolean;
  files: ScanEntry[];
  /** The files by patient, study and series; null before a scan found any. */
  tree: MediaTree | null;
  /** Where the scan could not look: files there are missing from `files`. */
  unreadable: Unreadable[];
  /** The ticked files, by their index in `files`. */
  selection: Set<number>;
  /** Files an import moved off the medium: they cannot be ticked again. */
  gone: Set<number>;
  /** The open studies and series, by key. */
  open: Set<string>;
  importing: boolean;
  results: FileResult[];
  /** Each imported file's result, by its index; changed in place, announced by `outcomesVersion`. */
  outcomes: Map<number, FileResult>;
  /** Per study, by key: replaced for each study a result reaches. */
  studyOutcomes: Map<string, StudyOutcome>;
  outcomesVersion: number;
  /** What an imported file's chip says when every step succeeded ("gesendet", "kopiert" …). */
  doneLabel: string;
  message: string;
  scannedPath: string;
  /** The jobs of the scan and of the import under way. */
  scanJob: string | null;
  importJob: string | null;
  /** What the running scan reports. */
  scanProgress: Progress | null;
  /** The running import: files done, of how many, and the one under way. */
  importProgress: { done: number; total: number; name: string } | null;
  /** The jobs that cancel was asked for. */
  cancelling: string[];
}

export function createMediaStore(): Store<MediaState> {
  return createStore<MediaState>({
    path: '',
    scanning: false,
    files: [],
    tree: null,
    unreadable: [],
    selection: new Set(),
    gone: new Set(),
    open: new Set(),
    importing: false,
    results: [],
    outcomes: new Map(),
    studyOutcomes: new Map(),
    outcomesVersion: 0,
    doneLabel: '',
    message: '',
    scannedPath: '',
    scanJob: null,
    importJob: null,
    scanProgress: null,
    importProgress: null,
    cancelling: [],
  });
}

const calls: MediaImportCalls = {
  ...commands,
  ...portal,
  // File access is loaded on demand, by the first upload.
  readFile: async (path) => (await import('../../lib/fs')).readFile(path),
};

const whole = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

/** "Importiere … Datei 153 von 2.000": the file under way. */
export function importLine(p: { done: number; total: number } | null): string {
  if (!p || p.total === 0) return 'Importiere …';
  return `Importiere … Datei ${whole.format(Math.min(p.done + 1, p.total))} von ${whole.format(p.total)}`;
}

/** Shown at most this often while an import runs: a send reports every image, the screen need not redraw for each. */
const PROGRESS_EVERY_MS = 100;

/**
 * `fn` called with the latest value at most every `ms` milliseconds; `flush`
 * calls it at once with a value still waiting.
 */
function coalesce<T>(fn: (value: T) => void, ms: number): { push: (value: T) => void; flush: () => void } {
  let waiting: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const w = waiting;
    waiting = null;
    if (w) fn(w.value);
  };
  return {
    push(value) {
      waiting = { value };
      if (timer === null) timer = setTimeout(flush, ms);
    },
    flush,
  };
}

/** The chip of a file every step of which succeeded: what happened to it. */
function doneLabel(plan: ImportPlan): string {
  if (plan.dicom) return 'gesendet';
  if (plan.portal) return plan.local ? 'hochgeladen, kopiert' : 'hochgeladen';
  return 'kopiert';
}

const PREVIEW_SIZE = 48;
const ROW_HEIGHT: Record<TreeRow['kind'], number> = { patient: 40, study: 52, series: PREVIEW_SIZE + 12, file: 32 };
const rowHeight = (row: TreeRow) => ROW_HEIGHT[row.kind];
const rowKey = (row: TreeRow) => row.key;

/** Places that could not be read, named one by one; a medium taken out mid-scan may leave thousands. */
const UNREADABLE_SHOWN = 10;

/** A checkbox that shows "some ticked" between ticked and not. */
function TriCheck({
  ticked,
  of,
  label,
  onChange,
}: {
  ticked: number;
  of: number;
  label: string;
  onChange: (on: boolean) => void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const some = ticked > 0 && ticked < of;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = some;
  }, [some]);
  return (
    <input
      ref={ref}
      type="checkbox"
      aria-label={label}
      checked={of > 0 && ticked === of}
      disabled={of === 0}
      onChange={() => onChange(ticked < of)}
    />
  );
}

function Toggle({ open, what, onToggle }: { open: boolean; what: string; onToggle: () => void }) {
  return (
    <button type="button" className="tree-toggle" aria-expanded={open} aria-label={what} onClick={onToggle}>
      {open ? '▾' : '▸'}
    </button>
  );
}

function StudySummary({ store, study }: { store: Store<MediaState>; study: StudyNode }) {
  const outcome = useStoreSelect(store, (s) => s.studyOutcomes.get(study.key));
  const label = useStoreSelect(store, (s) => s.doneLabel);
  if (!outcome) return null;
  return (
    <span className="study-outcome">
      {outcome.ok > 0 && <span className="chip chip-ok">{`${outcome.ok} ${label}`}</span>}
      {outcome.failed > 0 && <span className="chip chip-fail">{`${outcome.failed} Fehler`}</span>}
    </span>
  );
}

const FileRow = memo(function FileRow({
  store,
  index,
  file,
  ticked,
  gone,
  onTick,
}: {
  store: Store<MediaState>;
  index: number;
  file: ScanEntry;
  ticked: boolean;
  gone: boolean;
  onTick: (indices: number[], on: boolean) => void;
}) {
  const outcome = useStoreSelect(store, (s) => s.outcomes.get(index));
  const label = useStoreSelect(store, (s) => s.doneLabel);
  const away = gone || outcome?.moved === true;
  return (
    <label className="file-item tree-file">
      <input type="checkbox" checked={ticked && !away} disabled={away} onChange={() => onTick([index], !ticked)} />
      <span className="file-name" title={file.path}>
        {file.name}
      </span>
      <span className="muted">{formatFileSize(file.size)}</span>
      {outcome && (
        <span className={outcome.ok ? 'chip chip-ok' : 'chip chip-fail'}>{outcome.ok ? label : 'Fehler'}</span>
      )}
      {outcome?.reason && (
        <span className="row-reason" title={outcome.reason}>
          {outcome.reason}
        </span>
      )}
    </label>
  );
});

function MediaList({
  store,
  tree,
  selection,
  gone,
  open,
  queue,
}: {
  store: Store<MediaState>;
  tree: MediaTree;
  selection: Set<number>;
  gone: Set<number>;
  open: Set<string>;
  queue: PreviewQueue;
}) {
  const rows = useMemo(() => treeRows(tree, open), [tree, open]);
  const ticked: Ticked = useMemo(() => countTicked(tree, selection, gone), [tree, selection, gone]);

  const onTick = useCallback(
    (indices: number[], on: boolean) =>
      store.update((st) => ({ ...st, selection: setTicked(st.selection, st.gone, indices, on) })),
    [store],
  );
  const toggleOpen = useCallback(
    (key: string) =>
      store.update((st) => {
        const next = new Set(st.open);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return { ...st, open: next };
      }),
    [store],
  );

  const studyRow = (study: StudyNode, isOpen: boolean) => (
    <div className="tree-row tree-study">
      <Toggle open={isOpen} what={isOpen ? 'Serien verbergen' : 'Serien zeigen'} onToggle={() => toggleOpen(study.key)} />
      <TriCheck
        ticked={ticked.study[study.id]}
        of={ticked.studyAvailable[study.id]}
        label={`Studie ${studyLabel(study)}`}
        onChange={(on) => onTick(study.files, on)}
      />
      <div className="tree-text">
        <div className="study-name">{studyLabel(study)}</div>
        <div className="muted">{studyFacts(study)}</div>
      </div>
      <StudySummary store={store} study={study} />
    </div>
  );
  const seriesRow = (series: SeriesNode, isOpen: boolean) => {
    const middle = tree.files[series.files[Math.floor(series.files.length / 2)]];
    return (
      <div className="tree-row tree-series">
        <Toggle open={isOpen} what={isOpen ? 'Dateien verbergen' : 'Dateien zeigen'} onToggle={() => toggleOpen(series.key)} />
        <TriCheck
          ticked={ticked.series[series.id]}
          of={ticked.seriesAvailable[series.id]}
          label={seriesLabel(series)}
          onChange={(on) => onTick(series.files, on)}
        />
        <Preview path={middle.path} queue={queue} size={PREVIEW_SIZE} />
        <span className="tree-text series-name">{seriesLabel(series)}</span>
      </div>
    );
  };
  const renderRow = (row: TreeRow) => {
    switch (row.kind) {
      case 'patient':
        return (
          <div className={row.patient.unknown ? 'tree-row tree-patient unknown' : 'tree-row tree-patient'}>
            <span aria-hidden="true">👤</span> {patientLabel(row.patient)}
          </div>
        );
      case 'study':
        return studyRow(row.study, row.open);
      case 'series':
        return seriesRow(row.series, row.open);
      case 'file':
        return (
          <FileRow
            store={store}
            index={row.index}
            file={tree.files[row.index]}
            ticked={selection.has(row.index)}
            gone={gone.has(row.index)}
            onTick={onTick}
          />
        );
    }
  };
  return (
    <VirtualList
      rows={rows}
      rowHeight={rowHeight}
      rowKey={rowKey}
      renderRow={renderRow}
      maxHeight={480}
      className="file-list media-tree"
      label="Inhalt des Datenträgers"
    />
  );
}

function ImportProgressLine({ store, lineRef }: { store: Store<MediaState>; lineRef: RefObject<HTMLDivElement | null> }) {
  const p = useStoreSelect(store, (s) => s.importProgress);
  return (
    <>
      <div ref={lineRef}>
        <Spinner /> {importLine(p)}
      </div>
      {p && <div className="muted progress-line">{p.name}</div>}
    </>
  );
}

const RESULT_ROW = 32;

function ResultList({ results }: { results: FileResult[] }) {
  return (
    <VirtualList
      rows={results}
      rowHeight={() => RESULT_ROW}
      rowKey={(r) => r.path}
      maxHeight={320}
      className="file-list"
      label="Ergebnis je Datei"
      role="region"
      renderRow={(r) => (
        <div className="file-item">
          <span className={r.ok ? 'chip chip-ok' : 'chip chip-fail'}>{r.ok ? 'OK' : 'Fehler'}</span>
          <span className="file-name" title={r.path}>
            {r.name}
          </span>
          {r.reason && (
            <span className="result-reason" title={r.reason}>
              {r.reason}
            </span>
          )}
        </div>
      )}
    />
  );
}

export function MediaTab({
  settings,
  onSendEntry,
  store,
}: {
  settings: DesktopConfig;
  onSendEntry: OnSendEntry;
  store: Store<MediaState>;
}) {
  const path = useStoreSelect(store, (s) => s.path);
  const scanning = useStoreSelect(store, (s) => s.scanning);
  const scanJob = useStoreSelect(store, (s) => s.scanJob);
  const scanProgress = useStoreSelect(store, (s) => s.scanProgress);
  const unreadable = useStoreSelect(store, (s) => s.unreadable);
  const message = useStoreSelect(store, (s) => s.message);
  const tree = useStoreSelect(store, (s) => s.tree);
  const selection = useStoreSelect(store, (s) => s.selection);
  const gone = useStoreSelect(store, (s) => s.gone);
  const open = useStoreSelect(store, (s) => s.open);
  const importing = useStoreSelect(store, (s) => s.importing);
  const importJob = useStoreSelect(store, (s) => s.importJob);
  const results = useStoreSelect(store, (s) => s.results);
  const cancelling = useStoreSelect(store, (s) => s.cancelling);
  const set = store.set;
  const resultsRef = useRef<HTMLElement>(null);
  const pathField = useRef<HTMLInputElement>(null);
  const filesHeading = useRef<HTMLHeadingElement>(null);
  const resultsHeading = useRef<HTMLHeadingElement>(null);
  const scanProgressLine = useRef<HTMLDivElement>(null);
  const importProgressLine = useRef<HTMLDivElement>(null);
  const mode = effectiveMode(settings.importMode);
  // Previews are remembered for one scan: another medium in the same drive has other images under the same paths.
  const newQueue = () => previewQueue(commands.dicomPreview, PREVIEW_SIZE * 2);
  const [queue, setQueue] = useState(newQueue);

  // The focus follows the work: to the progress when the pressed button
  // went busy, to the files found (or back to the path) when the scan ends,
  // to the results when the import ends.
  useFocusOnChange(scanning, () => {
    if (scanning) return focusLost() ? scanProgressLine.current : null;
    return store.get().files.length > 0 ? filesHeading.current : pathField.current;
  });
  useFocusOnChange(importing, () => {
    if (importing) return focusLost() ? importProgressLine.current : null;
    return store.get().results.length > 0 ? resultsHeading.current : null;
  });

  // The results come into view when an import ends (below a long list they would not be seen).
  useEffect(() => {
    if (results.length > 0 && !importing) resultsRef.current?.scrollIntoView({ block: 'nearest' });
  }, [results, importing]);

  const pick = async () => {
    try {
      const folder = await chooseFolder('Verzeichnis auswählen');
      if (folder !== null) set({ path: folder });
    } catch (err) {
      set({ message: failureText(err) });
    }
  };

  const scan = async () => {
    const path = store.get().path;
    if (!path) return;
    const job = startJob(newJobId('scan'), (p) => set({ scanProgress: p }));
    set({
      message: '',
      scanning: true,
      files: [],
      tree: null,
      unreadable: [],
      selection: new Set(),
      gone: new Set(),
      open: new Set(),
      results: [],
      outcomes: new Map(),
      studyOutcomes: new Map(),
      scanJob: job.id,
      scanProgress: null,
    });
    try {
      const found = await commands.scanMediaForDicom(path, { job: job.id });
      setQueue(newQueue);
      set({
        scannedPath: path,
        files: found.files,
        tree: buildTree(found.files),
        unreadable: found.unreadable,
        selection: new Set(found.files.keys()),
      });
    } catch (err) {
      set({ message: `Scan fehlgeschlagen: ${failureText(err)}` });
    } finally {
      job.finish();
      store.update((st) => ({ ...st, scanning: false, scanJob: null, scanProgress: null, cancelling: st.cancelling.filter((j) => j !== job.id) }));
    }
  };

  // `again`: the files a lost DICOM node cost, tried again study by study;
  // their new results replace theirs, the others stay.
  const runImport = async (again?: FileResult[]) => {
    const plan = planImport(settings);
    if ('message' in plan) {
      set({ message: plan.message });
      return;
    }
    const { tree, selection, gone, scannedPath, importing, results: before, outcomes: outcomesBefore } = store.get();
    if (importing || !tree) return;
    const indexOf = new Map(tree.files.map((f, i) => [f.path, i]));
    const chosen = again
      ? new Set(again.map((r) => indexOf.get(r.path)).filter((i): i is number => i !== undefined))
      : selection;
    const studies = tickedStudies(tree, chosen, gone).map(({ study, files }) => ({
      files,
      details:
        study.uid === null
          ? null
          : {
              patientName: study.patient.name || null,
              patientId: study.patient.id || null,
              studyDate: study.date || null,
              studyDescription: study.description || null,
              studyInstanceUid: study.uid,
            },
    }));
    const total = studies.reduce((n, s) => n + s.files.length, 0);
    // The send's own progress counts from the files done before its study.
    let base = 0;
    const progress = coalesce((importProgress: MediaState['importProgress']) => set({ importProgress }), PROGRESS_EVERY_MS);
    // Rows read their results from the map as it is filled; they hear of it now and then.
    const announce = coalesce(() => store.update((st) => ({ ...st, outcomesVersion: st.outcomesVersion + 1 })), PROGRESS_EVERY_MS);
    const job = startJob(newJobId('media'), (p) => {
      if (p.stage !== 'send' || typeof p.done !== 'number') return;
      const name = typeof p.file === 'string' ? (p.file.split(/[\\/]/).pop() ?? '') : '';
      progress.push({ done: base + p.done, total, name });
    });
    // A new try keeps the other files' outcomes; each study counts them anew.
    const outcomes = new Map<number, FileResult>();
    const studyOutcomes = new Map<string, StudyOutcome>();
    const count = (i: number, r: FileResult) => {
      const key = tree.studyOf[i].key;
      const was = studyOutcomes.get(key) ?? { ok: 0, failed: 0 };
      studyOutcomes.set(key, r.ok ? { ...was, ok: was.ok + 1 } : { ...was, failed: was.failed + 1 });
    };
    if (again) {
      for (const [i, r] of outcomesBefore) {
        if (chosen.has(i)) continue;
        outcomes.set(i, r);
        count(i, r);
      }
    }
    set({
      importing: true,
      results: again ? before : [],
      message: '',
      importJob: job.id,
      importProgress: null,
      outcomes,
      studyOutcomes,
      doneLabel: doneLabel(plan),
    });
    let results: FileResult[] = [];
    try {
      results = await runMediaImport({
        settings,
        plan,
        scanned: scannedPath,
        studies,
        onSendEntry,
        calls,
        jobId: job.id,
        signal: job.signal,
        prepared: new Set((again ?? []).filter((r) => r.prepared).map((r) => r.path)),
        onFile: (done, next) => {
          base = done;
          progress.push({ done, total, name: next.name });
        },
        onResults: (batch) => {
          // In place, then one announcement: rows whose result changed draw again, no other.
          for (const r of batch) {
            const i = indexOf.get(r.path);
            if (i === undefined) continue;
            outcomes.set(i, r);
            count(i, r);
          }
          announce.push(undefined);
        },
      });
    } finally {
      job.finish();
      progress.flush();
      announce.flush();
      // What left the medium cannot be ticked again; what was imported is unticked; what failed
      // and is still there stays ticked, for another try.
      store.update((st) => {
        const nextGone = new Set(st.gone);
        const nextSelection = new Set(st.selection);
        for (const r of results) {
          const i = indexOf.get(r.path);
          if (i === undefined) continue;
          if (r.moved) nextGone.add(i);
          if (r.moved || r.ok) nextSelection.delete(i);
        }
        const byPath = new Map(results.map((r) => [r.path, r]));
        return {
          ...st,
          results: again ? before.map((r) => byPath.get(r.path) ?? r) : results,
          gone: nextGone,
          selection: nextSelection,
          importing: false,
          importJob: null,
          importProgress: null,
          cancelling: st.cancelling.filter((j) => j !== job.id),
        };
      });
    }
  };

  const cancelButton = (job: string | null) =>
    job && (
      <Button
        kind="secondary"
        busy={cancelling.includes(job)}
        onClick={() => {
          cancelRunning(job);
          store.update((st) => ({ ...st, cancelling: [...st.cancelling, job] }));
        }}
      >
        Abbrechen
      </Button>
    );

  const okCount = useMemo(() => results.filter((r) => r.ok).length, [results]);
  const lostToPacs = useMemo(() => (importing ? [] : results.filter((r) => r.pacsLost)), [results, importing]);
  const patients = tree ? knownPatients(tree) : 0;
  return (
    <div>
      {!isConnected(settings) && mode !== 'local' && mode !== 'dicom' && (
        <Alert>⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".</Alert>
      )}
      {message && <Alert type="error">{message}</Alert>}

      <Card title="Verzeichnis scannen">
        <div className="folder-input field">
          <input
            aria-label="Pfad"
            type="text"
            ref={pathField}
            value={path}
            placeholder="Pfad zu CD, USB oder Ordner …"
            onChange={(e) => set({ path: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing && !store.get().scanning) {
                e.preventDefault();
                void scan();
              }
            }}
          />
          <Button kind="secondary" onClick={pick}>
            📁 Auswählen
          </Button>
        </div>
        <Button kind="primary" icon="🔍" busy={scanning} disabled={!path} onClick={scan}>
          Scannen
        </Button>
        {scanning && (
          <div className="importing">
            <div className="muted progress-line" ref={scanProgressLine}>
              {progressText(scanProgress) ?? 'Durchsuche …'}
            </div>
            {cancelButton(scanJob)}
          </div>
        )}
      </Card>

      {unreadable.length > 0 && (
        <Alert type="error">
          Nicht alles konnte gelesen werden; DICOM-Dateien an diesen Stellen fehlen in der Liste:
          <ul>
            {unreadable.slice(0, UNREADABLE_SHOWN).map((u) => (
              <li key={u.path}>
                {u.path}: {u.reason}
              </li>
            ))}
            {unreadable.length > UNREADABLE_SHOWN && <li>{`… und ${unreadable.length - UNREADABLE_SHOWN} weitere Stellen`}</li>}
          </ul>
        </Alert>
      )}

      {tree && tree.files.length > 0 && (
        <Card title={`${tree.files.length} DICOM-Datei(en) gefunden`} headingRef={filesHeading}>
          {patients > 1 && (
            <Alert type="error">
              {`⚠ Auf diesem Datenträger sind Bilder von ${patients} Patienten. Bitte prüfen Sie vor dem Import, welche Studien Sie übernehmen.`}
            </Alert>
          )}
          <SelectAllNone
            disabled={importing}
            onAll={() =>
              store.update((st) => ({ ...st, selection: setTicked(st.selection, st.gone, [...st.files.keys()], true) }))
            }
            onNone={() => set({ selection: new Set() })}
          />
          <MediaList store={store} tree={tree} selection={selection} gone={gone} open={open} queue={queue} />
          <p className="muted mode-line">Modus: {modeInfo(mode)?.label}</p>
          <Button kind="primary" icon="⬆" busy={importing} disabled={selection.size === 0} onClick={() => runImport()}>
            {` ${selection.size} Datei(en) importieren`}
          </Button>
          {importing && (
            <div className="importing">
              <ImportProgressLine store={store} lineRef={importProgressLine} />
              {cancelButton(importJob)}
            </div>
          )}
        </Card>
      )}

      {results.length > 0 && (
        <section className="card" ref={resultsRef}>
          <h2 ref={resultsHeading}>Ergebnis</h2>
          <Alert type={okCount === results.length ? 'success' : 'error'}>
            {okCount}/{results.length} erfolgreich hochgeladen
          </Alert>
          <ResultList results={results} />
          {lostToPacs.length > 0 && (
            <Button kind="primary" onClick={() => runImport(lostToPacs)}>
              {`${lostToPacs.length} Datei(en) erneut importieren`}
            </Button>
          )}
        </section>
      )}
    </div>
  );
}
