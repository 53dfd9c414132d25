// The page root: start-up, header, main tabs, and the state the tabs share.
import { useCallback, useEffect, useState } from 'react';
import { Spinner, TabRow } from '../components/ui';
import { createDlxStore, DlxTab } from '../features/dlx/DlxTab';
import { createMediaStore, MediaTab } from '../features/media/MediaTab';
import { SendLogTab } from '../features/sendlog/SendLogTab';
import { SettingsScreen } from '../features/settings/SettingsScreen';
import { cleanupOldFiles, getConfig, sweepLeftovers, sendLogAppend, sendLogLoad, type DesktopConfig, type SendLogEntry } from '../lib/commands';
import { formatTimestamp } from '../lib/format';
import { shellNotices } from '../lib/bridge';
import { keepOpenUntil } from '../lib/jobs';
import { failureText } from '../lib/importPlan';
import type { OnSendEntry } from '../lib/sendLog';
import { CloseDialog } from './CloseDialog';
import { Header } from './Header';

type TabId = 'dlx' | 'media' | 'send' | 'settings';

const TABS: { id: TabId; label: string }[] = [
  { id: 'dlx', label: '🔗 DLX-Import' },
  { id: 'media', label: '💿 CD / USB' },
  { id: 'send', label: '📤 DICOM-Versand' },
  { id: 'settings', label: '⚙ Einstellungen' },
];

/** The retention clean-up, for each directory whose folder and days are set. */
function startCleanup(c: DesktopConfig) {
  const ignore = () => {};
  if (c.historyDir && c.historyDays) cleanupOldFiles(c.historyDir, c.historyDays).catch(ignore);
  if (c.errorDir && c.errorDays) cleanupOldFiles(c.errorDir, c.errorDays).catch(ignore);
  // What runs killed before their end left in the program's own folders.
  sweepLeftovers().catch(ignore);
}

export function App() {
  const [tab, setTab] = useState<TabId>('dlx');
  const [settings, setSettings] = useState<DesktopConfig>({ backendUrl: null, backendToken: null });
  const [loaded, setLoaded] = useState(false);
  // Why the settings file could not be read; shown on the settings screen
  // until a save has replaced the file.
  const [loadError, setLoadError] = useState<string | null>(null);
  // What the window shell has to say about itself, for the settings screen.
  const [notices, setNotices] = useState<string[]>([]);
  const [sendLog, setSendLog] = useState<SendLogEntry[]>([]);
  const [sendLogProblem, setSendLogProblem] = useState('');
  // The import screens' state outlives their tabs: an import goes on while
  // another tab is open and shows its progress on return.
  const [dlxStore] = useState(createDlxStore);
  const [mediaStore] = useState(createMediaStore);

  useEffect(() => {
    getConfig().then(
      (config) => {
        const c = config ?? {};
        setSettings(c);
        setLoaded(true);
        startCleanup(c);
      },
      (error: unknown) => {
        setLoadError(String(error));
        setLoaded(true);
      },
    );
    shellNotices().then(setNotices);
    sendLogLoad().then(
      (earlier) => setSendLog((log) => [...earlier, ...log]),
      (err) => setSendLogProblem(`Das gespeicherte Sendeprotokoll konnte nicht gelesen werden: ${failureText(err)}`),
    );
  }, []);

  const onSaved = useCallback((config: DesktopConfig) => {
    setSettings(config);
    setLoadError(null);
  }, []);

  const onSendEntry: OnSendEntry = useCallback((result) => {
    const entry = { ...result, timestamp: formatTimestamp(new Date()) };
    setSendLog((log) => [...log, entry]);
    keepOpenUntil(
      sendLogAppend(entry).catch((err) =>
        setSendLogProblem(`Ein Eintrag konnte nicht dauerhaft gespeichert werden: ${failureText(err)}`),
      ),
    );
  }, []);

  if (!loaded) {
    return (
      <div className="loading">
        <Spinner />
      </div>
    );
  }

  const connected = !!settings.backendUrl && !!settings.backendToken;
  return (
    <>
      <Header connected={connected} />
      <main className="main">
        <TabRow kind="tabs" tabs={TABS} active={tab} onSelect={setTab} />
        {tab === 'dlx' && <DlxTab settings={settings} onSendEntry={onSendEntry} store={dlxStore} />}
        {tab === 'media' && <MediaTab settings={settings} onSendEntry={onSendEntry} store={mediaStore} />}
        {tab === 'send' && <SendLogTab sendLog={sendLog} problem={sendLogProblem} />}
        {tab === 'settings' && <SettingsScreen settings={settings} loadError={loadError} notices={notices} onSaved={onSaved} />}
      </main>
      <CloseDialog />
    </>
  );
}
