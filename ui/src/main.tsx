import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { guardUnload, reportIdle } from './lib/jobs';
import styles from './styles.css?inline';

// The styles travel inside the script, so the page stays three files.
const style = document.createElement('style');
style.textContent = styles;
document.head.appendChild(style);

if (window.__QZ_BRIDGE__?.closesWithBrowser) guardUnload();
void reportIdle();

createRoot(document.getElementById('root')!).render(<App />);
