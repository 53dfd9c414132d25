// The page root: start-up, header, main tabs, and the state the tabs share.
import { useCallback, useEffect, useState } from 'react';
import { Spinner, TabRow } from '../components/ui';
import { DlxTab } from '../features/dlx/DlxTab';
import { MediaTab } from '../features/media/MediaTab';
import { SendLogTab, type SendLogEntry } from '../features/sendlog/SendLogTab';
import { SettingsScreen } from '../features/settings/SettingsScreen';
import { cleanupOldFiles, getConfig, type DesktopConfig, type DicomSendResult } from '../lib/bridge';
import { formatTimestamp } from '../lib/format';
import { Header } from './Header';

type TabId = 'dlx' | 'media' | 'send' | 'settings';

const TABS: { id: TabId; label: string }[] = [
  { id: 'dlx', label: '🔗 DLX-Import' },
  { id: 'media', label: '💿 CD / USB' },
  { id: 'send', label: '📤 DICOM-Versand' },
  { id: 'settings', label: '⚙ Einstellungen' },
];

export type OnSendEntry = (result: DicomSendResult & { target: string }) => void;

/** The retention clean-up, for each directory whose folder and days are set. */
function startCleanup(c: DesktopConfig) {
  const ignore = () => {};
  if (c.historyDir && c.historyDays) cleanupOldFiles(c.historyDir, c.historyDays).catch(ignore);
  if (c.errorDir && c.errorDays) cleanupOldFiles(c.errorDir, c.errorDays).catch(ignore);
}

export function App() {
  const [tab, setTab] = useState<TabId>('dlx');
  const [settings, setSettings] = useState<DesktopConfig>({ backendUrl: null, backendToken: null });
  const [loaded, setLoaded] = useState(false);
  // Why the settings file could not be read; shown on the settings screen
  // until a save has replaced the file.
  const [loadError, setLoadError] = useState<string | null>(null);
  const [sendLog, setSendLog] = useState<SendLogEntry[]>([]);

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
  }, []);

  const onSaved = useCallback((config: DesktopConfig) => {
    setSettings(config);
    setLoadError(null);
  }, []);

  const onSendEntry: OnSendEntry = useCallback((result) => {
    const entry = { ...result, timestamp: formatTimestamp(new Date()) };
    setSendLog((log) => [...log, entry]);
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
        {tab === 'dlx' && <DlxTab settings={settings} onSendEntry={onSendEntry} />}
        {tab === 'media' && <MediaTab settings={settings} onSendEntry={onSendEntry} />}
        {tab === 'send' && <SendLogTab sendLog={sendLog} />}
        {tab === 'settings' && <SettingsScreen settings={settings} loadError={loadError} onSaved={onSaved} />}
      </main>
    </>
  );
}
