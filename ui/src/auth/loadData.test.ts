import { describe, expect, it, vi } from 'vitest';
import { setTokenProvider } from '../api/client';
import { settings } from '../config';
import { sessionStore } from '../stores/sessionStore';
import { captureConsole, installFakeBridge, jsonResponse, tokenExpiringIn } from '../test/fakeBridge';
import { logout } from './AuthController';
import { getValidAccessToken } from './credentials';

function signedIn() {
  const bridge = installFakeBridge();
  bridge.tokens = { access_token: tokenExpiringIn(3600), refresh_token: 'r' };
  setTokenProvider(getValidAccessToken);
  return bridge;
}

describe('loadData', () => {
  it.each([
    [{ balance: 12, last_free_session_end: '2026-12-16T09:00:00Z' }, 12, '2026-12-16T09:00:00Z'],
    [{ balance: null, last_free_session_end: null }, 0, null],
    [{}, 0, null],
  ])('reads %j into the account figures', async (body, credits, lastEnd) => {
    signedIn();
    sessionStore.setState({ credits: 99, lastFreeSessionEnd: 'old' });
    const fetchMock = vi.fn(async () => jsonResponse(body));
    vi.stubGlobal('fetch', fetchMock);
    captureConsole();

    await sessionStore.getState().loadData();

    expect(sessionStore.getState()).toMatchObject({ credits, lastFreeSessionEnd: lastEnd });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:8787/api/credits');
    expect(init.method).toBe('GET');
    expect((init.headers as Headers).get('Authorization')).toMatch(/^Bearer /);
  });

  it('writes no figures that arrive after a sign-out', async () => {
    signedIn();
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))));
    captureConsole();

    const loading = sessionStore.getState().loadData();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled());
    await logout();
    answer(jsonResponse({ balance: 12, last_free_session_end: '2026-12-16T09:00:00Z' }));
    await loading;

    expect(sessionStore.getState()).toMatchObject({ credits: 0, lastFreeSessionEnd: null });
  });

  it('keeps the figures on a failure status and logs it', async () => {
    signedIn();
    sessionStore.setState({ credits: 4 });
    vi.stubGlobal('fetch', vi.fn(async () => new Response('backend down', { status: 503 })));
    const log = captureConsole();

    await sessionStore.getState().loadData();

    expect(sessionStore.getState().credits).toBe(4);
    expect(log.has('[loadData] /api/credits failed: 503 backend down')).toBe(true);
    expect(log.has('[loadData] supabaseUrl: set anonKey: set')).toBe(true);
  });

  it('asks nothing of the backend without a token, and survives a network failure', async () => {
    installFakeBridge();
    const fetchMock = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    vi.stubGlobal('fetch', fetchMock);
    const log = captureConsole();

    await sessionStore.getState().loadData();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(log.has('[loadData] token: absent')).toBe(true);

    signedIn();
    settings.anonKey = '';
    await sessionStore.getState().loadData();
    expect(log.has('[sessionStore] loadData failed: Failed to fetch')).toBe(true);
  });
});
