// What a medium holds, as a practice reads it: patients, under each the
// studies, under each the series and their files. Built once per scan; the
// screen's rows, the counts of ticked files and the import's batches are
// derived from it.
import type { ScanEntry } from '../../lib/commands';
import { formatDicomDate, formatFileSize, formatPatientName } from '../../lib/format';

export interface SeriesNode {
  key: string;
  /** Its place among the tree's series, for the counts. */
  id: number;
  uid: string | null;
  number: number | null;
  description: string;
  modality: string;
  /** Indices into the scan's files, by instance number, then path. */
  files: number[];
}

export interface StudyNode {
  key: string;
  /** Its place among the tree's studies, for the counts. */
  id: number;
  uid: string | null;
  date: string;
  description: string;
  accessionNumber: string;
  modalities: string[];
  series: SeriesNode[];
  /** Every file of the study, in series order. */
  files: number[];
  size: number;
  patient: PatientNode;
}

export interface PatientNode {
  key: string;
  name: string;
  id: string;
  birthDate: string;
  /** The files no header told anything about. */
  unknown: boolean;
  studies: StudyNode[];
}

export interface MediaTree {
  files: ScanEntry[];
  /** Known patients first, in the order they were found; "unbekannt" last. */
  patients: PatientNode[];
  /** The study of each file, by its index. */
  studyOf: StudyNode[];
  /** The series of each file, by its index. */
  seriesOf: SeriesNode[];
  studyCount: number;
  seriesCount: number;
}

/** What is shown for a file no header says anything about, and for a missing value. */
export const UNKNOWN = 'unbekannt';

const text = (v: string | null | undefined) => (typeof v === 'string' ? v.trim() : '');
const num = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function buildTree(files: ScanEntry[]): MediaTree {
  const patients = new Map<string, PatientNode>();
  const studies = new Map<string, StudyNode>();
  const series = new Map<string, SeriesNode>();
  const studyOf: StudyNode[] = new Array(files.length);
  const seriesOf: SeriesNode[] = new Array(files.length);

  files.forEach((f, i) => {
    const studyUid = text(f.studyInstanceUid);
    const known = studyUid !== '';
    // A patient is who the header names; the same id under another name is another patient.
    // (As JSON, so that a "|" in a name never joins two patients.)
    const pKey = known ? `p|${JSON.stringify([text(f.patientId), text(f.patientName), text(f.birthDate)])}` : 'p|?';
    let patient = patients.get(pKey);
    if (!patient) {
      patient = {
        key: pKey,
        name: known ? text(f.patientName) : '',
        id: known ? text(f.patientId) : '',
        birthDate: known ? text(f.birthDate) : '',
        unknown: !known,
        studies: [],
      };
      patients.set(pKey, patient);
    }
    // A study is keyed within its patient: a study UID found under two
    // patients is shown under each, with that patient's own files.
    const sKey = known ? `${pKey}|s|${studyUid}` : 's|?';
    let study = studies.get(sKey);
    if (!study) {
      study = {
        key: sKey,
        id: studies.size,
        uid: known ? studyUid : null,
        date: text(f.studyDate),
        description: text(f.studyDescription),
        accessionNumber: text(f.accessionNumber),
        modalities: [],
        series: [],
        files: [],
        size: 0,
        patient,
      };
      studies.set(sKey, study);
      patient.studies.push(study);
    }
    // Series are keyed within their study: the same series in two folders is one series.
    const seriesUid = text(f.seriesInstanceUid);
    const rKey = `${sKey}|r|${seriesUid || '?'}`;
    let node = series.get(rKey);
    if (!node) {
      node = {
        key: rKey,
        id: series.size,
        uid: seriesUid || null,
        number: num(f.seriesNumber),
        description: text(f.seriesDescription),
        modality: text(f.modality),
        files: [],
      };
      series.set(rKey, node);
      study.series.push(node);
    }
    const modality = text(f.modality);
    if (modality && !study.modalities.includes(modality)) study.modalities.push(modality);
    node.files.push(i);
    study.size += f.size;
    studyOf[i] = study;
    seriesOf[i] = node;
  });

  const byPath = (a: number, b: number) => (files[a].path < files[b].path ? -1 : files[a].path > files[b].path ? 1 : 0);
  const byInstance = (a: number, b: number) => {
    const x = num(files[a].instanceNumber);
    const y = num(files[b].instanceNumber);
    if (x !== null && y !== null && x !== y) return x - y;
    if (x !== null && y === null) return -1;
    if (x === null && y !== null) return 1;
    return byPath(a, b);
  };
  const ordered = [...patients.values()];
  for (const patient of ordered) {
    patient.studies.sort((a, b) => (a.uid === null ? 1 : b.uid === null ? -1 : a.date.localeCompare(b.date)));
    for (const study of patient.studies) {
      study.series.sort((a, b) => {
        if (a.uid === null || b.uid === null) return a.uid === null ? (b.uid === null ? 0 : 1) : -1;
        if (a.number !== null && b.number !== null && a.number !== b.number) return a.number - b.number;
        return a.number === null ? (b.number === null ? 0 : 1) : b.number === null ? -1 : 0;
      });
      for (const s of study.series) s.files.sort(byInstance);
      study.files = study.series.flatMap((s) => s.files);
    }
  }
  ordered.sort((a, b) => Number(a.unknown) - Number(b.unknown));
  return { files, patients: ordered, studyOf, seriesOf, studyCount: studies.size, seriesCount: series.size };
}

/** The patients a header names (the "unbekannt" group is none). */
export function knownPatients(tree: MediaTree): number {
  return tree.patients.filter((p) => !p.unknown).length;
}

/** "MÜLLER, JÖRG · geb. 03.04.1950 · ID 4711", or "unbekannt". */
export function patientLabel(p: PatientNode): string {
  if (p.unknown) return UNKNOWN;
  const parts = [p.name ? formatPatientName(p.name) : UNKNOWN];
  if (p.birthDate) parts.push(`geb. ${formatDicomDate(p.birthDate)}`);
  if (p.id) parts.push(`ID ${p.id}`);
  return parts.join(' · ');
}

/** "31.01.2024 · CT Thorax", or "unbekannt" for the files without a study. */
export function studyLabel(s: StudyNode): string {
  if (s.uid === null) return UNKNOWN;
  return [s.date ? String(formatDicomDate(s.date)) : 'ohne Datum', s.description || 'ohne Beschreibung'].join(' · ');
}

/** "CT, SR · 3 Serie(n) · 120 Bild(er) · 60.2 MB". */
export function studyFacts(s: StudyNode): string {
  const parts = s.modalities.length > 0 ? [s.modalities.join(', ')] : [];
  parts.push(`${s.series.length} Serie(n)`, `${s.files.length} Bild(er)`, formatFileSize(s.size));
  return parts.join(' · ');
}

/** "Serie 2 · Axial 5mm · CT · 80 Bild(er)". */
export function seriesLabel(s: SeriesNode): string {
  if (s.uid === null) return `Serie ${UNKNOWN} · ${s.files.length} Datei(en)`;
  const parts = [s.number !== null ? `Serie ${s.number}` : 'Serie'];
  if (s.description) parts.push(s.description);
  if (s.modality) parts.push(s.modality);
  parts.push(`${s.files.length} Bild(er)`);
  return parts.join(' · ');
}

/** How many files of each study and series are ticked, and can be (moved files cannot); by node id. */
export interface Ticked {
  study: Uint32Array;
  series: Uint32Array;
  studyAvailable: Uint32Array;
  seriesAvailable: Uint32Array;
}

/** One pass over every file: cheap enough to run on each change of the selection. */
export function countTicked(tree: MediaTree, selection: ReadonlySet<number>, gone: ReadonlySet<number>): Ticked {
  const t: Ticked = {
    study: new Uint32Array(tree.studyCount),
    series: new Uint32Array(tree.seriesCount),
    studyAvailable: new Uint32Array(tree.studyCount),
    seriesAvailable: new Uint32Array(tree.seriesCount),
  };
  const { files, studyOf, seriesOf } = tree;
  const anyGone = gone.size > 0;
  for (let i = 0; i < files.length; i++) {
    if (anyGone && gone.has(i)) continue;
    const study = studyOf[i].id;
    const series = seriesOf[i].id;
    t.studyAvailable[study]++;
    t.seriesAvailable[series]++;
    if (selection.has(i)) {
      t.study[study]++;
      t.series[series]++;
    }
  }
  return t;
}

/** The selection (of file indices) with `indices` ticked or unticked; moved files stay unticked. */
export function setTicked(selection: ReadonlySet<number>, gone: ReadonlySet<number>, indices: readonly number[], on: boolean): Set<number> {
  const next = new Set(selection);
  for (const i of indices) {
    if (on && !gone.has(i)) next.add(i);
    else next.delete(i);
  }
  return next;
}

/** One line of the list on screen. */
export type TreeRow =
  | { kind: 'patient'; key: string; patient: PatientNode }
  | { kind: 'study'; key: string; study: StudyNode; open: boolean }
  | { kind: 'series'; key: string; series: SeriesNode; open: boolean }
  | { kind: 'file'; key: string; index: number };

/** The rows to show: patients and studies always, series of open studies, files of open series. */
export function treeRows(tree: MediaTree, open: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  for (const patient of tree.patients) {
    rows.push({ kind: 'patient', key: patient.key, patient });
    for (const study of patient.studies) {
      const studyOpen = open.has(study.key);
      rows.push({ kind: 'study', key: study.key, study, open: studyOpen });
      if (!studyOpen) continue;
      for (const series of study.series) {
        const seriesOpen = open.has(series.key);
        rows.push({ kind: 'series', key: series.key, series, open: seriesOpen });
        if (!seriesOpen) continue;
        for (const index of series.files) rows.push({ kind: 'file', key: `f|${index}`, index });
      }
    }
  }
  return rows;
}

/** The ticked files that are still there, study by study, in the list's order. */
export function tickedStudies(
  tree: MediaTree,
  selection: ReadonlySet<number>,
  gone: ReadonlySet<number>,
): { study: StudyNode; files: ScanEntry[] }[] {
  const out: { study: StudyNode; files: ScanEntry[] }[] = [];
  for (const patient of tree.patients) {
    for (const study of patient.studies) {
      const files = study.files.filter((i) => selection.has(i) && !gone.has(i)).map((i) => tree.files[i]);
      if (files.length > 0) out.push({ study, files });
    }
  }
  return out;
}
