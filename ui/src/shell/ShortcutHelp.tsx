// Where the desktop lets no program take system-wide keys (a Wayland session whose portal offers
// no global shortcuts, or refused them), the executable answers "desktop-settings" to
// "global_shortcut_route". The user is then told, until they acknowledge it once, how to have
// the desktop run Talvora's command-line actions instead.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';

export const SHORTCUT_HELP_DISMISSED_KEY = 'talvora.shortcutHelp.dismissed';

export const SHORTCUT_COMMANDS = [
  { command: 'talvora --toggle-window', what: 'show or hide Talvora', keys: 'Ctrl+Shift+G' },
  { command: 'talvora --toggle-listening', what: 'start or stop listening', keys: 'Ctrl+Shift+L' },
  { command: 'talvora --hide', what: 'hide Talvora', keys: 'Ctrl+Shift+H' },
] as const;

function dismissed(): boolean {
  try {
    return localStorage.getItem(SHORTCUT_HELP_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

/** Whether to show the help, and the acknowledgement that hides it for good. */
export function useShortcutHelp(): { show: boolean; dismiss: () => void } {
  const [show, setShow] = useState(false);
  useEffect(() => {
    if (dismissed()) return;
    let mounted = true;
    // The executable answers "unknown" when its route is still open after a while (a desktop's
    // dialog about the shortcuts may wait for the user): asked again then.
    const ask = () => {
      invoke<string>('global_shortcut_route')
        .then((route) => {
          if (!mounted) return;
          if (route === 'desktop-settings') setShow(true);
          else if (route === 'unknown') ask();
        })
        .catch(() => undefined); // an executable without the command binds its shortcuts itself
    };
    ask();
    return () => {
      mounted = false;
    };
  }, []);
  const dismiss = () => {
    try {
      localStorage.setItem(SHORTCUT_HELP_DISMISSED_KEY, '1');
    } catch {
      // Storage refused: hidden for this page only.
    }
    setShow(false);
  };
  return { show, dismiss };
}

export function ShortcutHelpBanner() {
  const { show, dismiss } = useShortcutHelp();
  if (!show) return null;
  return (
    <div className="banner banner-permission" role="status" aria-label="Global shortcuts">
      <div className="banner-text">
        <div className="banner-title">Set up Talvora's shortcuts in your desktop</div>
        <div className="banner-line">
          This desktop does not let Talvora listen for its keys. In the desktop's keyboard settings, add a custom
          shortcut for each command:
        </div>
        <ul className="banner-list">
          {SHORTCUT_COMMANDS.map((c) => (
            <li key={c.command}>
              <code>{c.command}</code> ({c.what}, e.g. {c.keys})
            </li>
          ))}
        </ul>
      </div>
      <button type="button" className="btn btn-small btn-light" onClick={dismiss}>
        Got it
      </button>
    </div>
  );
}
