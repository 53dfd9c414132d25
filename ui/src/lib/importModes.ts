import type { ImportMode } from './commands';

export interface ImportModeInfo {
  value: ImportMode;
  label: string;
  description: string;
}

export const IMPORT_MODES: readonly ImportModeInfo[] = [
  {
    value: 'portal',
    label: 'Ins Portal laden',
    description: 'Importierte Studien werden ins Portal hochgeladen.',
  },
  {
    value: 'local',
    label: 'Lokal speichern',
    description: 'Importierte Studien werden lokal gespeichert — kein Portal erforderlich.',
  },
  {
    value: 'portal_local',
    label: 'Portal + lokal speichern',
    description: 'Importierte Studien werden ins Portal hochgeladen und zusätzlich lokal gespeichert.',
  },
  {
    value: 'portal_dicom',
    label: 'Portal + DICOM-Versand',
    description:
      'Importierte Studien werden ins Portal hochgeladen und über das konfigurierte Foreign-Studies-Archiv an den DICOM-Knoten weitergeleitet.',
  },
  {
    value: 'dicom',
    label: 'Nur DICOM-Versand',
    description:
      'Importierte Studien werden direkt per C-STORE an den konfigurierten DICOM-Knoten gesendet — kein Portal erforderlich.',
  },
];

/** The mode in force: the stored one, or `portal` when none is stored. */
export function effectiveMode(stored: string | null | undefined): string {
  return stored ? stored : 'portal';
}

export function modeInfo(mode: string): ImportModeInfo | undefined {
  return IMPORT_MODES.find((m) => m.value === mode);
}
