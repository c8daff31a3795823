import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../components/App';
import { sessionStore } from '../stores/sessionStore';
import { uiStore } from '../stores/uiStore';
import { captureConsole, installFakeBridge, jsonResponse, tokenExpiringIn, type FakeBridge, type Handler } from '../test/fakeBridge';
import { authStore } from '../stores/authStore';

function creditsBackend(balance: number | null = 7) {
  const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
    if (String(url).endsWith('/api/credits')) {
      const auth = new Headers(init?.headers).get('Authorization');
      return auth ? jsonResponse({ balance, last_free_session_end: null }) : jsonResponse({}, 401);
    }
    return new Response('', { status: 404 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

/** Starts the page with a valid stored sign-in; resolves once the account's balance shows. */
async function startSignedIn(balance = 7, handlers: Record<string, Handler> = {}): Promise<FakeBridge> {
  const bridge = installFakeBridge(handlers);
  bridge.tokens = { access_token: tokenExpiringIn(3600), refresh_token: 'r' };
  creditsBackend(balance);
  render(<App />);
  await screen.findByText(`${balance} Credits`);
  return bridge;
}

function openMenu() {
  fireEvent.click(screen.getByRole('button', { name: 'Menu' }));
}

const callbackUrl = (query: string) => `talvora://auth/callback?${query}`;

describe('sign-in at start', () => {
  it('restores the session from stored tokens and shows the backend credits', async () => {
    await startSignedIn(7);
    openMenu();
    expect(screen.getByText('Ada Lovelace')).toBeInTheDocument();
    expect(screen.getByRole('menuitem', { name: 'Logout' })).toBeInTheDocument();
  });

  it('takes a deep link that arrived before the page listened, once', async () => {
    const access = tokenExpiringIn(3600);
    const pending = [callbackUrl(`access_token=${access}&refresh_token=refresh-9`)];
    const bridge = installFakeBridge({ take_pending_deep_link: () => pending.shift() ?? null });
    creditsBackend(3);
    const log = captureConsole();
    render(<App />);

    await waitFor(() => expect(authStore.getState().isAuthenticated).toBe(true));
    expect(bridge.tokens).toEqual({ access_token: access, refresh_token: 'refresh-9' });
    expect(bridge.callsOf('take_pending_deep_link')).toHaveLength(1);
    expect(log.has('[auth] Processing pending deep link')).toBe(true);
    expect(log.lines().some((l) => l.includes(access) || l.includes('refresh-9'))).toBe(false);
  });

  it('logs an unreadable pending deep link and stays signed out', async () => {
    const bridge = installFakeBridge({ take_pending_deep_link: () => 'not a url' });
    const log = captureConsole();
    render(<App />);
    await waitFor(() => expect(log.has('[auth] Pending deep link check failed:')).toBe(true));
    expect(bridge.callsOf('save_auth_tokens')).toHaveLength(0);
    expect(authStore.getState().isAuthenticated).toBe(false);
  });
});

describe('auth-callback events', () => {
  async function mounted(): Promise<FakeBridge> {
    const bridge = installFakeBridge();
    creditsBackend(5);
    render(<App />);
    await waitFor(() => expect(bridge.listenerCount('auth-callback')).toBe(1));
    return bridge;
  }

  it('signs in with both tokens and keeps them', async () => {
    const bridge = await mounted();
    const log = captureConsole();
    const access = tokenExpiringIn(3600);
    act(() => bridge.emit('auth-callback', callbackUrl(`access_token=${access}&refresh_token=ref-2`)));

    expect(await screen.findByText('5 Credits')).toBeInTheDocument();
    expect(bridge.tokens).toEqual({ access_token: access, refresh_token: 'ref-2' });
    expect(log.has('[auth] Deep link event received')).toBe(true);
    expect(log.has('[auth] Handling auth callback, saving tokens')).toBe(true);
    expect(log.lines().some((l) => l.includes(access) || l.includes('ref-2'))).toBe(false);
  });

  it.each([
    ['only an access token', callbackUrl('access_token=abc'), '[auth] Missing tokens in deep link URL'],
    ['only a refresh token', callbackUrl('refresh_token=abc'), '[auth] Missing tokens in deep link URL'],
    ['no URL at all', '::::', '[auth] Deep link parse error:'],
  ])('ignores a callback with %s', async (_, payload, logged) => {
    const bridge = await mounted();
    const log = captureConsole();
    act(() => bridge.emit('auth-callback', payload));
    await act(async () => undefined);

    expect(log.has(logged)).toBe(true);
    expect(bridge.callsOf('save_auth_tokens')).toHaveLength(0);
    expect(authStore.getState().isAuthenticated).toBe(false);
  });
  it('stays signed out when the tokens cannot be stored', async () => {
    const bridge = installFakeBridge({
      save_auth_tokens: () => {
        throw 'Auth error: keyring locked';
      },
    });
    creditsBackend();
    render(<App />);
    await waitFor(() => expect(bridge.listenerCount('auth-callback')).toBe(1));
    const log = captureConsole();

    act(() => bridge.emit('auth-callback', callbackUrl(`access_token=${tokenExpiringIn(3600)}&refresh_token=r`)));

    await waitFor(() => expect(log.has('Auth error: keyring locked')).toBe(true));
    expect(authStore.getState().isAuthenticated).toBe(false);
  });
});

describe('signing out', () => {
  it('logout clears the tokens, resets the account and returns to the first step', async () => {
    const bridge = await startSignedIn(4);
    act(() => {
      uiStore.getState().setStep('details');
      sessionStore.setState({ sessionToken: 'st', appSessionId: 's1', sessionStatus: 'active' });
    });

    openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));

    await waitFor(() => expect(uiStore.getState().step).toBe('type'));
    expect(bridge.tokens).toBeNull();
    expect(screen.getByText('0 Credits')).toBeInTheDocument();
    expect(sessionStore.getState()).toMatchObject({ appSessionId: null, sessionStatus: 'idle', lastFreeSessionEnd: null });
    openMenu();
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
  });

  it('signs out locally even when the keyring cannot be cleared', async () => {
    const log = captureConsole();
    await startSignedIn(4, {
      clear_auth_tokens: () => {
        throw 'Auth error: keyring unavailable';
      },
    });

    openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));

    await waitFor(() => expect(screen.getByText('0 Credits')).toBeInTheDocument());
    expect(authStore.getState().user).toBeNull();
    expect(log.has('Auth error: keyring unavailable')).toBe(true);
  });

  it('a refresh refused with 401 signs the page out', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'setTimeout', 'Date'] });
    const bridge = installFakeBridge();
    bridge.tokens = { access_token: tokenExpiringIn(120), refresh_token: 'r-old' };
    const credits = creditsBackend(6);
    const refreshCalls: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        if (String(url).includes('/auth/v1/token')) {
          refreshCalls.push(String(init?.body));
          return jsonResponse({ error_code: 'refresh_token_not_found' }, 401);
        }
        return credits(url, init);
      }),
    );
    captureConsole();
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('6 Credits')).toBeInTheDocument();

    // one minute later the token is inside the expiry margin: the next poll refreshes
    await act(() => vi.advanceTimersByTimeAsync(63_000));

    expect(refreshCalls).toEqual([JSON.stringify({ refresh_token: 'r-old' })]);
    expect(bridge.tokens).toBeNull();
    expect(screen.getByText('0 Credits')).toBeInTheDocument();
    openMenu();
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
    expect(screen.getByRole('menuitem', { name: 'Login' })).toBeInTheDocument();
  });
});

describe('opening web pages', () => {
  it('Login opens the sign-in page in the default browser', async () => {
    const bridge = installFakeBridge();
    render(<App />);
    openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Login' }));
    await waitFor(() =>
      expect(bridge.callsOf('plugin:shell|open')).toEqual([{ path: 'http://127.0.0.1:8788/sign-in?redirect=talvora' }]),
    );
  });

  it('falls back to a new window target when the browser cannot be opened', async () => {
    const log = captureConsole();
    const openSpy = vi.spyOn(window, 'open').mockImplementation(() => null);
    await startSignedIn(7, {
      'plugin:shell|open': () => {
        throw 'not allowed';
      },
    });

    openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Dashboard' }));
    await waitFor(() => expect(openSpy).toHaveBeenCalledWith('http://127.0.0.1:8788/dashboard', '_blank'));
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();

    act(() => authStore.setState({ isAuthenticated: false, user: null }));
    openMenu();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Login' }));
    await waitFor(() => expect(openSpy).toHaveBeenCalledWith('http://127.0.0.1:8788/sign-in?redirect=talvora', '_blank'));
    expect(log.has('[auth] Failed to open login page:')).toBe(true);
  });
});
