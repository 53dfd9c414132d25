// The settings screen: three sub-tabs over one form that always saves whole.
import { useEffect, useRef, useState } from 'react';
import { Alert, Button, Card, Field, TabRow } from '../../components/ui';
import { chooseFolder } from '../../lib/bridge';
import { dicomEcho, saveConfig, type DesktopConfig } from '../../lib/commands';
import { IMPORT_MODES, modeInfo } from '../../lib/importModes';
import { failureText } from '../../lib/importPlan';
import { checkPortal } from '../../lib/portal';
import {
  configFromForm,
  echoRequestFromForm,
  formFromConfig,
  legalUrl,
  type SettingsForm,
} from './form';

type SubTab = 'general' | 'portal' | 'dicom';
type Outcome = 'success' | 'error' | null;

const SUB_TABS: { id: SubTab; label: string }[] = [
  { id: 'general', label: 'Allgemein' },
  { id: 'portal', label: 'Portal' },
  { id: 'dicom', label: 'DICOM' },
];

const SAVED_MESSAGE_MS = 3000;

export function SettingsScreen({
  settings,
  loadError = null,
  notices = [],
  onSaved,
}: {
  settings: DesktopConfig;
  /** Why the settings file could not be read at start, until a save replaces it. */
  loadError?: string | null;
  /** What the window shell has to say about itself (German texts). */
  notices?: string[];
  onSaved: (config: DesktopConfig) => void;
}) {
  const [subTab, setSubTab] = useState<SubTab>('general');
  const [form, setForm] = useState<SettingsForm>(() => formFromConfig(settings));
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<Outcome>(null);
  const [echoing, setEchoing] = useState(false);
  const [echoResult, setEchoResult] = useState<Outcome>(null);
  // Why the echo failed, in the words of the DICOM side; empty when it gave none.
  const [echoReason, setEchoReason] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => setForm(formFromConfig(settings)), [settings]);

  const set = (key: keyof SettingsForm) => (value: string) => {
    setForm((f) => ({ ...f, [key]: value }));
    if (key === 'dicomAet' || key === 'dicomHost' || key === 'dicomPort') setEchoResult(null);
  };

  const save = async () => {
    setSaving(true);
    setSaved(false);
    setSaveError('');
    const config = configFromForm(form);
    try {
      await saveConfig(config);
      if (!mounted.current) return;
      onSaved(config);
      setSaved(true);
      // Each save removes "its" message; a later save's message may go early.
      setTimeout(() => mounted.current && setSaved(false), SAVED_MESSAGE_MS);
    } catch (err) {
      // The page keeps its settings and the form keeps what was typed.
      if (mounted.current) setSaveError(failureText(err));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const testConnection = async () => {
    setTestResult(null);
    setTesting(true);
    let outcome: Outcome = 'error';
    try {
      outcome = (await checkPortal(legalUrl(form.backendUrl))) ? 'success' : 'error';
    } catch {
      outcome = 'error';
    }
    if (!mounted.current) return;
    setTestResult(outcome);
    setTesting(false);
  };

  const testEcho = async () => {
    setEchoResult(null);
    setEchoing(true);
    let outcome: Outcome = 'error';
    let reason = '';
    try {
      const result = await dicomEcho(echoRequestFromForm(form));
      outcome = result.success ? 'success' : 'error';
      if (!result.success) reason = result.message;
    } catch (err) {
      outcome = 'error';
      reason = failureText(err);
    }
    if (!mounted.current) return;
    setEchoResult(outcome);
    setEchoReason(reason.trim());
    setEchoing(false);
  };

  const pickFolder = (key: keyof SettingsForm) => async () => {
    try {
      const folder = await chooseFolder();
      if (folder !== null && mounted.current) set(key)(folder);
    } catch {
      // A failed dialog changes nothing.
    }
  };

  const saveButton = (withIcon: boolean) => (
    <Button kind="primary" icon={withIcon ? '💾' : undefined} busy={saving} onClick={save}>
      Speichern
    </Button>
  );

  const folderField = (key: keyof SettingsForm, label: string, placeholder: string) => (
    <Field label={label} htmlFor={key}>
      <div className="folder-input">
        <input
          id={key}
          type="text"
          value={form[key]}
          placeholder={placeholder}
          onChange={(e) => set(key)(e.target.value)}
        />
        <Button kind="secondary" icon="📁" title={`${label} wählen`} onClick={pickFolder(key)} />
      </div>
    </Field>
  );

  const daysInput = (key: 'historyDays' | 'errorDays', label: string) => (
    <input
      className="days"
      type="number"
      min={1}
      aria-label={label}
      value={form[key]}
      onChange={(e) => set(key)(e.target.value)}
    />
  );

  const textField = (key: keyof SettingsForm, label: string, placeholder: string, type = 'text') => (
    <Field label={label} htmlFor={key}>
      <input
        id={key}
        type={type}
        value={form[key]}
        placeholder={placeholder}
        onChange={(e) => set(key)(e.target.value)}
      />
    </Field>
  );

  return (
    <div>
      <TabRow kind="settings-tabs" tabs={SUB_TABS} active={subTab} onSelect={setSubTab} />

      {loadError !== null && (
        <Alert type="error">
          Die Einstellungsdatei konnte nicht gelesen werden: {loadError}. Angezeigt werden die
          Standardwerte; beim Speichern wird die bisherige Datei als config.json.unreadable aufbewahrt.
        </Alert>
      )}
      {notices.map((notice) => (
        <Alert key={notice} type="error">
          {notice}
        </Alert>
      ))}
      {saved && <Alert type="success">Einstellungen gespeichert</Alert>}
      {saveError && <Alert type="error">Einstellungen wurden nicht gespeichert: {saveError}</Alert>}

      {subTab === 'general' && (
        <>
          <Card title="Verzeichnisse">
            {folderField('downloadDir', 'Downloadverzeichnis', 'Nicht gesetzt — optional')}
            <p className="muted hint">Dateien beim Modus "Lokal speichern".</p>
            {folderField('tmpDir', 'Temporäres Verzeichnis', 'Nicht gesetzt — optional')}
            <p className="muted hint">
              Zwischenspeicher während der Verarbeitung. Wird nach Abschluss automatisch bereinigt.
            </p>
            {folderField('historyDir', 'History-Verzeichnis', 'Nicht gesetzt — deaktiviert')}
            <p className="muted hint retention">
              Erfolgreich gesendete Studien. Automatisch löschen nach{' '}
              {daysInput('historyDays', 'History: Tage')} Tagen
            </p>
            {folderField('errorDir', 'Fehler-Verzeichnis', 'Nicht gesetzt — deaktiviert')}
            <p className="muted hint retention">
              Fehlgeschlagene Studien (kein DICOMDIR, Sendefehler usw.). Automatisch löschen nach{' '}
              {daysInput('errorDays', 'Fehler: Tage')} Tagen
            </p>
            {saveButton(true)}
          </Card>
          <Card title="Nach Import">
            <Field label="Modus" htmlFor="importMode">
              <select id="importMode" value={form.importMode} onChange={(e) => set('importMode')(e.target.value)}>
                {IMPORT_MODES.map((m) => (
                  <option key={m.value} value={m.value}>
                    {m.label}
                  </option>
                ))}
              </select>
            </Field>
            <p className="muted hint">{modeInfo(form.importMode)?.description}</p>
            {saveButton(false)}
          </Card>
        </>
      )}

      {subTab === 'portal' && (
        <Card title="Portal-Verbindung">
          {textField('backendUrl', 'Backend-URL', 'https://portal.praxis-beispiel.de')}
          {textField('backendToken', 'API-Token (Bearer)', 'Ihr Anmelde-Token', 'password')}
          {testResult === 'success' && <Alert type="success">Verbindung erfolgreich</Alert>}
          {testResult === 'error' && <Alert type="error">Server nicht erreichbar</Alert>}
          <div className="row">
            <Button
              kind="secondary"
              icon="🔗"
              busy={testing}
              disabled={form.backendUrl === ''}
              onClick={testConnection}
            >
              Testen
            </Button>
            {saveButton(true)}
          </div>
        </Card>
      )}

      {subTab === 'dicom' && (
        <Card title="DICOM-Einstellungen">
          {textField('localAet', 'Lokaler AET (dieser Rechner)', 'BRIDGE')}
          <p className="muted hint">AE Title, mit dem sich diese App bei DICOM-Verbindungen identifiziert.</p>
          <h3>Standard-DICOM-Knoten</h3>
          <p className="muted hint">Ziel für automatischen DICOM-Versand im Modus "Portal + DICOM-Versand".</p>
          {textField('dicomAet', 'AE Title', 'PACS_AET')}
          <div className="row">
            {textField('dicomHost', 'Host / IP', '192.168.1.100')}
            <Field label="Port" htmlFor="dicomPort">
              <input
                id="dicomPort"
                type="number"
                min={1}
                max={65535}
                value={form.dicomPort}
                onChange={(e) => set('dicomPort')(e.target.value)}
              />
            </Field>
          </div>
          {echoResult === 'success' && <Alert type="success">C-ECHO erfolgreich</Alert>}
          {echoResult === 'error' && (
            <Alert type="error">
              {echoReason
                ? `C-ECHO fehlgeschlagen — Server nicht erreichbar: ${echoReason}`
                : 'C-ECHO fehlgeschlagen — Server nicht erreichbar'}
            </Alert>
          )}
          <div className="row">
            <Button
              kind="secondary"
              icon="📡"
              busy={echoing}
              disabled={form.dicomAet === '' || form.dicomHost === ''}
              onClick={testEcho}
            >
              Echo testen
            </Button>
            {saveButton(true)}
          </div>
        </Card>
      )}

      <Card>
        <p className="muted">
          Quillmar Zuvezo verbindet lokale Medien mit dem Portal. Alle Einstellungen werden lokal
          gespeichert.
        </p>
      </Card>
    </div>
  );
}
