// Development harness: installs a fake bridge, then starts the page as the application would.
// Query: ?perm=granted|denied|not-determined  &signedin=1  &update=1  &bubble=1  &menu=1  &step=details
import type { TalvoraBridge } from '../src/bridge';

const q = new URLSearchParams(location.search);
const websiteUrl = import.meta.env.VITE_WEB_ORIGIN ?? 'http://127.0.0.1:8788';
let tokens: { access_token: string; refresh_token: string } | null = null;

if (q.get('signedin') === '1') {
  const res = await fetch(`${websiteUrl}/dev/mint?email=ada@talvora.test&name=Ada%20Lovelace`);
  const minted = (await res.json()) as { access_token: string; refresh_token: string };
  tokens = { access_token: minted.access_token, refresh_token: minted.refresh_token };
}

const answers: Record<string, (args?: Record<string, unknown>) => unknown> = {
  check_screen_permission: () => q.get('perm') ?? 'not-determined',
  get_auth_tokens: () => tokens,
  save_auth_tokens: (a) => {
    tokens = { access_token: String(a?.accessToken), refresh_token: String(a?.refreshToken) };
    return null;
  },
  clear_auth_tokens: () => {
    tokens = null;
    return null;
  },
  take_pending_deep_link: () => null,
  'plugin:updater|check': () => (q.get('update') === '1' ? { version: '2.3.0' } : null),
};

const bridge: TalvoraBridge = {
  async invoke(cmd, args) {
    console.log('[harness] invoke', cmd, args ?? '');
    const answer = answers[cmd];
    return answer ? answer(args) : null;
  },
  async listen() {
    return async () => undefined;
  },
};
window.__TALVORA__ = bridge;

const { uiStore } = await import('../src/stores/uiStore');
await import('../src/main');
const step = q.get('step');
if (step === 'details' || step === 'settings' || step === 'past_sessions') uiStore.getState().setStep(step);
if (q.get('bubble') === '1') uiStore.getState().setIsMinimized(true);
if (q.get('menu') === '1') setTimeout(() => uiStore.getState().setShowMenu(true), 300);
