import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { hasBridge } from './bridge';
import { App } from './components/App';
import { BrowserNotice } from './components/BrowserNotice';
import { keepResumes } from './setup/resumeStorage';
import { forceTransparentBackground } from './shell/transparency';

/** Starts the page in its root element: the app inside the application, a notice elsewhere. */
export function startPage(container: HTMLElement): Root {
  const root = createRoot(container);
  if (!hasBridge()) {
    root.render(<BrowserNotice />);
    return root;
  }
  keepResumes();
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') forceTransparentBackground();
  });
  window.addEventListener('focus', forceTransparentBackground);
  return root;
}
