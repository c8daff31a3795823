// The account's figures, the past sessions, the sign-in service's token refresh and the
// cross-origin rules, read by the page's own code.
import { apiPost } from '../../../../ui/src/api/client';
import { getValidAccessToken, onAuthInvalidated, userFromToken } from '../../../../ui/src/auth/credentials';
import { endSession, queueTranscriptMessage, startSession } from '../../../../ui/src/lifecycle/sessionLifecycle';
import { loadPastSessions } from '../../../../ui/src/setup/pastSessions';
import { sessionStore } from '../../../../ui/src/stores/sessionStore';
import { accounts, onStandins } from '../accounts';
import { bridge, call, env, okJson, signIn, wrongFields } from '../harness';

describe('GET /api/credits', () => {
  it('the page reads the balance, and the end of the last free session once there is one', async () => {
    const a = await accounts.signedInUser(7);
    signIn(a);
    expect(wrongFields(await okJson(call('/api/credits', { bearer: a.accessToken })), {
      balance: 'number',
      last_free_session_end: 'iso|null',
    })).toEqual([]);
    sessionStore.setState({ credits: -1, lastFreeSessionEnd: 'unread' });
    await sessionStore.getState().loadData();
    expect(sessionStore.getState()).toMatchObject({ credits: 7, lastFreeSessionEnd: null });

    sessionStore.setState({ sessionType: 'free' });
    expect(await startSession()).toBe(true);
    await endSession('user_ended');
    const before = Date.now();
    await sessionStore.getState().loadData();
    const { credits, lastFreeSessionEnd } = sessionStore.getState();
    expect(credits).toBe(7); // a free session costs nothing
    expect(Date.parse(lastFreeSessionEnd ?? '')).toBeGreaterThan(before - 120_000);
  });
});

describe('GET /api/sessions', () => {
  it('the page lists an ended session with its figures', async () => {
    const a = await accounts.signedInUser(3);
    signIn(a);
    sessionStore.setState({ sessionType: 'full', company: 'Zoë’s Café 東京' });
    expect(await startSession()).toBe(true);
    const id = sessionStore.getState().appSessionId;
    queueTranscriptMessage({ role: 'interviewer', content: 'Why this role?', question_detected: true });
    queueTranscriptMessage({ role: 'ai_response', content: 'Because of the robots.' });
    await endSession('user_ended');

    await loadPastSessions();
    const sessions = sessionStore.getState().sessions;
    expect(sessions).toHaveLength(1);
    const [item] = sessions;
    expect(wrongFields(item, {
      id: 'string',
      company: 'string',
      mode: 'string',
      started_at: 'iso',
      ended_at: 'iso',
      duration_seconds: 'number',
      ai_requests_count: 'number',
    })).toEqual([]);
    expect(item).toMatchObject({ id, company: 'Zoë’s Café 東京', mode: 'full', ai_requests_count: 1 });
  });
});

describe('POST /auth/v1/token?grant_type=refresh_token', () => {
  const refreshUrl = `${env.authUrl}/auth/v1/token?grant_type=refresh_token`;
  const redeem = (refreshToken: string, apikey = env.anonKey) =>
    fetch(refreshUrl, {
      method: 'POST',
      headers: { apikey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: refreshToken }),
    });

  it('answers a new pair of the fields the page reads, and the new access token works', async () => {
    const a = await accounts.signedInUser(4);
    const pair = await okJson(redeem(a.refreshToken));
    expect(wrongFields(pair, {
      access_token: 'string',
      token_type: 'string',
      expires_in: 'number',
      expires_at: 'number',
      refresh_token: 'string',
      user: 'object',
    })).toEqual([]);
    expect(pair.token_type).toBe('bearer');
    expect(pair.refresh_token).not.toBe(a.refreshToken);
    expect(userFromToken(String(pair.access_token)).id).toBe(a.id);
    expect((pair.user as { id?: unknown }).id).toBe(a.id);
    expect(await okJson(call('/api/credits', { bearer: String(pair.access_token) }))).toMatchObject({ balance: 4 });
  });

  it("the page's credential code swaps an expired token for a fresh one and stores the new pair", async () => {
    const a = await accounts.signedInUser(5);
    bridge.tokens = { access_token: await accounts.expiredToken(a), refresh_token: a.refreshToken };
    const token = await getValidAccessToken();
    expect(token).toEqual(expect.any(String));
    expect(bridge.tokens).toEqual({ access_token: token, refresh_token: expect.any(String) });
    expect(bridge.tokens?.refresh_token).not.toBe(a.refreshToken);
    await sessionStore.getState().loadData();
    expect(sessionStore.getState().credits).toBe(5);
  });

  it('a spent or revoked refresh token signs the page out', async () => {
    const a = await accounts.signedInUser(1);
    const revoked = await accounts.revokedRefreshToken(a);
    const res = await redeem(revoked);
    expect([400, 401]).toContain(res.status);
    const invalidated = vi.fn();
    onAuthInvalidated(invalidated);
    bridge.tokens = { access_token: await accounts.expiredToken(a), refresh_token: revoked };
    expect(await getValidAccessToken()).toBeNull();
    expect(bridge.tokens).toBeNull();
    expect(invalidated).toHaveBeenCalledTimes(1);
  });

  // The stand-in answers these without reading the body: the next request on the same kept-alive
  // connection may then start with the unread body and be refused (501), or not, depending on
  // timing. A case that fails only sometimes proves nothing either way: it runs on real servers.
  it.skipIf(onStandins)(
    'refuses a refresh without or with a wrong public key with 401; the connection and the refresh token stay good',
    async () => {
      const a = await accounts.signedInUser(1);
      for (const apikey of ['', 'not-the-anon-key']) {
        const res = await fetch(refreshUrl, {
          method: 'POST',
          headers: { ...(apikey ? { apikey } : {}), 'Content-Type': 'application/json' },
          body: JSON.stringify({ refresh_token: a.refreshToken }),
        });
        expect(res.status).toBe(401);
        await res.arrayBuffer();
      }
      expect((await redeem(a.refreshToken)).status).toBe(200);
    },
  );
});

describe('cross-origin requests from the page', () => {
  it.each(['app://main', 'http://127.0.0.1:5173'])('a preflight from %s allows the headers the page sends', async (origin) => {
    const res = await fetch(`${env.apiUrl}/api/store-messages`, {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'content-type,x-session-token',
      },
    });
    expect(res.status).toBeGreaterThanOrEqual(200);
    expect(res.status).toBeLessThan(300);
    expect(res.headers.get('access-control-allow-origin')).toBe(origin);
    const allowed = (res.headers.get('access-control-allow-headers') ?? '').toLowerCase();
    for (const header of ['content-type', 'authorization', 'x-session-token']) expect(allowed).toContain(header);
  });

  it("an answer to the page's origin names it; another origin is not allowed", async () => {
    const a = await accounts.signedInUser(1);
    signIn(a);
    const mine = await apiPost('/api/detect-question', { transcript: 'Why Go?' }, undefined);
    expect(mine.ok).toBe(true);
    const page = await call('/api/credits', { bearer: a.accessToken }, undefined, { Origin: 'app://main' });
    expect(page.headers.get('access-control-allow-origin')).toBe('app://main');
    const other = await call('/api/credits', { bearer: a.accessToken }, undefined, { Origin: 'https://evil.example' });
    expect(other.headers.get('access-control-allow-origin')).toBeNull();
  });
});
