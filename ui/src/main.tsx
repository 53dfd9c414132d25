import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { connectBridge } from './lib/bridge';
import { guardUnload, reportIdle } from './lib/jobs';
import styles from './styles.css?inline';

// The styles travel inside the script, so the page stays three files.
const style = document.createElement('style');
style.textContent = styles;
document.head.appendChild(style);

// The bridge connects at once, so that the shell's events are heard from the start.
let closesWithBrowser = false;
try {
  closesWithBrowser = connectBridge().closesWithBrowser;
} catch {
  // No shell: every call fails with the bridge's own text.
}
if (closesWithBrowser) guardUnload();
void reportIdle();

createRoot(document.getElementById('root')!).render(<App />);
