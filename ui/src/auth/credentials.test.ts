import { describe, expect, it, vi } from 'vitest';
import { settings } from '../config';
import { captureConsole, installFakeBridge, ISSUER, jsonResponse, makeJwt, tokenExpiringIn } from '../test/fakeBridge';
import {
  decodeTokenPayload,
  displayName,
  getValidAccessToken,
  isTokenExpiring,
  onAuthInvalidated,
  userFromToken,
} from './credentials';
import { handleAuthCallback, logout } from './AuthController';

const NOW = Date.UTC(2026, 11, 16, 10, 0, 0);

function signedIn(access: string, refresh = 'refresh-1') {
  const bridge = installFakeBridge();
  bridge.tokens = { access_token: access, refresh_token: refresh };
  return bridge;
}

function fixedClock() {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
}

describe('token expiry', () => {
  it.each([
    [90, false],
    [61, false],
    [60, true],
    [30, true],
    [-10, true],
  ])('a token expiring in %i s counts as expiring: %s', (seconds, expiring) => {
    fixedClock();
    expect(isTokenExpiring(tokenExpiringIn(seconds))).toBe(expiring);
  });

  it.each([
    ['no exp claim', makeJwt({ sub: 'u' })],
    ['a text exp claim', makeJwt({ exp: String(Math.floor(NOW / 1000) + 3600) })],
    ['an undecodable payload', 'aaa.%%%.bbb'],
    ['no payload part', 'justonepart'],
  ])('a token with %s counts as expiring', (_, token) => {
    fixedClock();
    expect(isTokenExpiring(token)).toBe(true);
  });
});

describe('token payloads', () => {
  it('decodes base64url payloads using "-" and "_" and UTF-8 text', () => {
    const payload = { sub: 'u-1', name: 'Zoë ~~~???>>>', email: 'z@talvora.test' };
    const token = makeJwt(payload);
    const part = token.split('.')[1]!;
    expect(part).toMatch(/[-_]/); // the case under test really occurs
    expect(part).not.toMatch(/[+/=]/);
    expect(decodeTokenPayload(token)).toEqual(payload);
  });

  it('builds the user record, and "unknown" for an unreadable token', () => {
    const token = makeJwt({ sub: 'u1', email: 'grace@talvora.test', user_metadata: { name: 'Grace H' } });
    expect(userFromToken(token)).toEqual({
      id: 'u1',
      email: 'grace@talvora.test',
      name: 'Grace H',
      user_metadata: { name: 'Grace H' },
    });
    expect(userFromToken('not-a-jwt')).toEqual({ id: 'unknown' });
  });

  it.each([
    [{ id: '1', name: 'Ada L', email: 'ada@x.test' }, 'Ada L'],
    [{ id: '1', email: 'grace.h@x.test' }, 'grace.h'],
    [{ id: 'unknown' }, ''],
    [null, ''],
  ])('display name of %j is "%s"', (user, name) => {
    expect(displayName(user)).toBe(name);
  });
});

describe('getValidAccessToken', () => {
  it('returns a token that expires in 90 s as is, without a refresh', async () => {
    fixedClock();
    const token = tokenExpiringIn(90);
    signedIn(token);
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    expect(await getValidAccessToken()).toBe(token);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('refreshes a token that expires in 30 s and stores the new pair', async () => {
    fixedClock();
    const bridge = signedIn(tokenExpiringIn(30), 'refresh-1');
    const fresh = tokenExpiringIn(3600);
    const fetchMock = vi.fn(async () => jsonResponse({ access_token: fresh, refresh_token: 'refresh-2' }));
    vi.stubGlobal('fetch', fetchMock);

    expect(await getValidAccessToken()).toBe(fresh);

    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:8789/auth/v1/token?grant_type=refresh_token');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ apikey: 'dev-anon-key', 'Content-Type': 'application/json' });
    expect(JSON.parse(init.body as string)).toEqual({ refresh_token: 'refresh-1' });
    expect(bridge.tokens).toEqual({ access_token: fresh, refresh_token: 'refresh-2' });
  });

  it('shares one refresh among three concurrent callers', async () => {
    fixedClock();
    signedIn(tokenExpiringIn(10));
    const fresh = tokenExpiringIn(3600);
    let answer: (r: Response) => void = () => undefined;
    const fetchMock = vi.fn(() => new Promise<Response>((resolve) => (answer = resolve)));
    vi.stubGlobal('fetch', fetchMock);

    const callers = [getValidAccessToken(), getValidAccessToken(), getValidAccessToken()];
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    answer(jsonResponse({ access_token: fresh, refresh_token: 'r2' }));

    expect(await Promise.all(callers)).toEqual([fresh, fresh, fresh]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a sign-out', () => logout(), null],
    [
      'a sign-in as another account',
      () => handleAuthCallback('other-access', 'other-refresh'),
      { access_token: 'other-access', refresh_token: 'other-refresh' },
    ],
  ])('a refresh that completes after %s stores nothing', async (_, change, after) => {
    fixedClock();
    const bridge = signedIn(tokenExpiringIn(10), 'refresh-1');
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))));
    const log = captureConsole();

    const token = getValidAccessToken();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled());
    await change();
    answer(jsonResponse({ access_token: 'late-access', refresh_token: 'late-refresh' }));

    expect(await token).toBeNull();
    expect(bridge.tokens).toEqual(after);
    expect(bridge.callsOf('save_auth_tokens').map((a) => a?.accessToken)).not.toContain('late-access');
    expect(log.has('[auth] Token refresh ended after a sign-out or an account switch; discarded')).toBe(true);
  });

  it('a refused refresh of a signed-out account leaves the next sign-in alone', async () => {
    fixedClock();
    const bridge = signedIn(tokenExpiringIn(10), 'refresh-1');
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))));
    captureConsole();

    const token = getValidAccessToken();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalled());
    await handleAuthCallback('next-access', 'next-refresh');
    answer(jsonResponse({ error_code: 'refresh_token_not_found' }, 401));

    expect(await token).toBeNull();
    expect(bridge.tokens).toEqual({ access_token: 'next-access', refresh_token: 'next-refresh' });
    expect(bridge.callsOf('clear_auth_tokens')).toHaveLength(0);
  });

  it.each([400, 401])('a refresh refused with %i clears the tokens and signs out', async (status) => {
    fixedClock();
    const bridge = signedIn(tokenExpiringIn(10));
    const invalidated = vi.fn();
    onAuthInvalidated(invalidated);
    const log = captureConsole();
    vi.stubGlobal('fetch', vi.fn(async () => jsonResponse({ error_code: 'refresh_token_not_found' }, status)));

    expect(await getValidAccessToken()).toBeNull();
    expect(bridge.tokens).toBeNull();
    expect(bridge.callsOf('clear_auth_tokens')).toHaveLength(1);
    expect(invalidated).toHaveBeenCalledTimes(1);
    expect(log.has(`[auth] Token refresh failed: ${status}`)).toBe(true);
  });

  it.each([
    ['a server error', () => Promise.resolve(new Response('', { status: 500 })), '[auth] Token refresh failed: 500'],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), '[auth] Token refresh error:'],
    ['an answer without tokens', () => Promise.resolve(jsonResponse({})), '[auth] Token refresh error:'],
  ])('%s keeps the stored tokens for the next try', async (_, answer, logged) => {
    fixedClock();
    const stale = tokenExpiringIn(10);
    const bridge = signedIn(stale);
    const invalidated = vi.fn();
    onAuthInvalidated(invalidated);
    const log = captureConsole();
    vi.stubGlobal('fetch', vi.fn(answer));

    expect(await getValidAccessToken()).toBeNull();
    expect(bridge.tokens).toEqual({ access_token: stale, refresh_token: 'refresh-1' });
    expect(invalidated).not.toHaveBeenCalled();
    expect(log.has(logged)).toBe(true);
  });

  it('clears a token issued by another project', async () => {
    const bridge = signedIn(tokenExpiringIn(3600, { iss: 'https://other.example/auth/v1' }));
    const invalidated = vi.fn();
    onAuthInvalidated(invalidated);
    const log = captureConsole();

    expect(await getValidAccessToken()).toBeNull();
    expect(bridge.tokens).toBeNull();
    expect(invalidated).toHaveBeenCalledTimes(1);
    expect(log.has('[auth] Token from wrong Supabase project, clearing')).toBe(true);
  });

  it('accepts any issuer when no project is configured, and then cannot refresh', async () => {
    settings.supabaseUrl = '';
    fixedClock();
    const foreign = tokenExpiringIn(3600, { iss: 'https://other.example/auth/v1' });
    const bridge = signedIn(foreign);
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    expect(await getValidAccessToken()).toBe(foreign);

    captureConsole();
    bridge.tokens = { access_token: tokenExpiringIn(5, { iss: 'x' }), refresh_token: 'r' };
    expect(await getValidAccessToken()).toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(bridge.tokens).not.toBeNull();
  });

  it('compares the issuer with the project URL whatever its trailing slash', async () => {
    settings.supabaseUrl = 'http://127.0.0.1:8789/';
    const token = tokenExpiringIn(3600, { iss: ISSUER });
    signedIn(token);
    expect(await getValidAccessToken()).toBe(token);
  });

  it('never logs token values', async () => {
    fixedClock();
    const stale = tokenExpiringIn(10);
    signedIn(stale, 'refresh-secret');
    const fresh = tokenExpiringIn(3600);
    const log = captureConsole();
    vi.stubGlobal('fetch', vi.fn(async () => jsonResponse({ access_token: fresh, refresh_token: 'refresh-secret-2' })));

    await getValidAccessToken();

    expect(log.has('[auth] Tokens refreshed successfully')).toBe(true);
    for (const secret of [stale, fresh, 'refresh-secret']) {
      expect(log.lines().some((l) => l.includes(secret))).toBe(false);
    }
  });
});
