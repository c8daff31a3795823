// A session from start to end as the page runs it: the start's fields, the heartbeat, new
// recognition keys, the questions and answers in batches, the end, and the session token.
import { apiPost, getSessionToken, readStreamedText } from '../../../../ui/src/api/client';
import {
  endSession,
  queueTranscriptMessage,
  refreshDeepgramKey,
  startSession,
} from '../../../../ui/src/lifecycle/sessionLifecycle';
import { sessionStore } from '../../../../ui/src/stores/sessionStore';
import { accounts, type Account } from '../accounts';
import { publicView, startBody, startWithPage } from '../flows';
import { call, env, okJson, post, sent, signIn, wrongFields } from '../harness';

async function balance(account: Account): Promise<unknown> {
  return (await okJson(call('/api/credits', { bearer: account.accessToken }))).balance;
}

describe('POST /api/session-start', () => {
  it.each([
    ['full', 5, 4],
    ['free', 5, 5],
  ] as const)('a %s session: the page keeps every field it reads (credits %i → %i)', async (mode, credits, after) => {
    const a = await accounts.signedInUser(credits);
    signIn(a);
    sessionStore.setState({ sessionType: mode, company: 'Northwind Robotics' });
    expect(await startSession()).toBe(true);
    const s = sessionStore.getState();
    expect(s.sessionStatus).toBe('active');
    expect(wrongFields(s, {
      appSessionId: 'string',
      deepgramTempKey: 'string',
      deepgramKeyExpiresAt: 'iso',
      hardEndAt: 'iso',
      paidUntil: 'iso',
      sessionToken: 'string',
    })).toEqual([]);
    expect(Date.parse(s.deepgramKeyExpiresAt ?? '')).toBeGreaterThan(Date.now());
    expect(Date.parse(s.hardEndAt ?? '')).toBeGreaterThanOrEqual(Date.parse(s.paidUntil ?? ''));
    expect(getSessionToken()).toBe(s.sessionToken);
    expect(await balance(a)).toBe(after);
  });

  it.each([
    ['a full session without credits', 0, 'full', 402],
    ['a second free session within the cool-down', 3, 'free', 403],
  ] as const)('%s is refused with a message the page shows; nothing changes', async (_, credits, mode, status) => {
    const a = await accounts.signedInUser(credits);
    if (mode === 'free') {
      const first = await startWithPage(a, 'free');
      await okJson(post('/api/session-end', { session: first.token }, { session_id: first.id, end_reason: 'user_ended' }));
    }
    signIn(a);
    const before = [await publicView(a), await accounts.storedState(a)];
    sessionStore.setState({ sessionType: mode });
    expect(await startSession()).toBe(false);
    const { sessionStatus, sessionWarning } = sessionStore.getState();
    expect(sessionStatus).toBe('error');
    expect(sessionWarning).toMatch(/\S/);
    expect(sessionWarning).not.toBe('Failed to start session'); // the server's own message
    expect((await post('/api/session-start', { bearer: a.accessToken }, startBody(mode))).status).toBe(status);
    expect([await publicView(a), await accounts.storedState(a)]).toEqual(before);
  });
});

describe('two starts at once', () => {
  it('with one credit: one session starts, the other is refused, the balance never goes below 0', async () => {
    const a = await accounts.signedInUser(1);
    const starts = await Promise.all([1, 2].map(() => post('/api/session-start', { bearer: a.accessToken }, startBody('full'))));
    expect(starts.map((r) => r.status).sort()).toEqual([200, 402]);
    expect(await balance(a)).toBe(0);
    const { sessions } = (await publicView(a)) as { sessions: unknown[] };
    expect(sessions).toHaveLength(1);
  });
});

describe('during a session', () => {
  it('every request of the page carries x-session-token and no Authorization, and the backend takes it', async () => {
    const a = await accounts.signedInUser(3);
    signIn(a);
    sessionStore.setState({ sessionType: 'full' });
    expect(await startSession()).toBe(true);
    const token = sessionStore.getState().sessionToken;
    const from = sent.length;

    const beat = await apiPost('/api/session-heartbeat', {});
    expect(beat.status).toBe(200);
    expect(await refreshDeepgramKey()).toBe(true);
    expect((await apiPost('/api/detect-question', { transcript: 'Why this company?' })).status).toBe(200);
    const answer = await apiPost('/api/generate-response', { transcription: 'Why this company?', conversation_history: [] });
    expect(await readStreamedText(answer, () => undefined)).toMatch(/\S/);
    queueTranscriptMessage({ role: 'interviewer', content: 'Why this company?', question_detected: true });
    await endSession('user_ended');

    const during = sent.slice(from).filter((r) => r.url.startsWith(env.apiUrl));
    expect(during.map((r) => new URL(r.url).pathname)).toEqual([
      '/api/session-heartbeat',
      '/api/refresh-deepgram-key',
      '/api/detect-question',
      '/api/generate-response',
      '/api/store-messages',
      '/api/session-end',
    ]);
    for (const r of during) {
      expect(r.headers.get('x-session-token')).toBe(token);
      expect(r.headers.get('authorization')).toBeNull();
    }
  });

  it('the heartbeat answers the status and the paid time the page reads', async () => {
    const a = await accounts.signedInUser(2);
    const s = await startWithPage(a);
    const beat = await okJson(post('/api/session-heartbeat', { session: s.token }, {}));
    expect(wrongFields(beat, { status: 'string', paid_until: 'iso' })).toEqual([]);
    expect(beat.status).toBe('active');
  });

  it('a new recognition key replaces the old one in the page, with a later expiry', async () => {
    const a = await accounts.signedInUser(2);
    signIn(a);
    expect(await startSession()).toBe(true);
    const first = sessionStore.getState().deepgramTempKey;
    expect(await refreshDeepgramKey()).toBe(true);
    const { deepgramTempKey, deepgramKeyExpiresAt } = sessionStore.getState();
    expect(wrongFields({ deepgramTempKey, deepgramKeyExpiresAt }, { deepgramTempKey: 'string', deepgramKeyExpiresAt: 'iso' })).toEqual([]);
    expect(deepgramTempKey).not.toBe(first);
    expect(Date.parse(deepgramKeyExpiresAt ?? '')).toBeGreaterThan(Date.now());
  });

  it("the page's batches and its end are stored: the messages in order, the session ended", async () => {
    const a = await accounts.signedInUser(2);
    signIn(a);
    expect(await startSession()).toBe(true);
    const id = sessionStore.getState().appSessionId;
    const errors = vi.spyOn(console, 'error');
    const messages = [
      { role: 'interviewer', content: 'Tell me about Zoë’s 東京 launch 🚀', question_detected: true },
      { role: 'ai_response', content: 'It shipped — on time.' },
    ] as const;
    for (const m of messages) queueTranscriptMessage({ ...m });
    await endSession('user_ended');
    expect(errors).not.toHaveBeenCalled();
    expect(getSessionToken()).toBeNull();
    const stored = JSON.stringify(await accounts.storedState(a));
    for (const m of messages) expect(stored).toContain(JSON.stringify(m.content));
    const { sessions } = (await publicView(a)) as { sessions: { id: string; ended_at: unknown; ai_requests_count: number }[] };
    expect(sessions.find((s) => s.id === id)).toMatchObject({ ended_at: expect.any(String), ai_requests_count: 1 });
  });
});

describe('after the end', () => {
  it.each([
    ['its session token', (s: { token: string }) => ({ session: s.token })],
    ["the user's own token", (_: unknown, a: Account) => ({ bearer: a.accessToken })],
  ])('the last messages are still stored with %s within the grace window', async (_, who) => {
    const a = await accounts.signedInUser(2);
    const s = await startWithPage(a);
    await okJson(post('/api/session-end', { session: s.token }, { session_id: s.id, end_reason: 'user_ended' }));
    const late = { role: 'ai_response', content: `Late answer ${crypto.randomUUID()} — ünïcödé` };
    const res = await post('/api/store-messages', who(s, a), { session_id: s.id, messages: [late] });
    expect(res.status).toBe(200);
    expect(JSON.stringify(await accounts.storedState(a))).toContain(JSON.stringify(late.content));
  });

  it('a batch sent again with its ids (the kept copy of a batch stored after all) stores nothing twice', async () => {
    const a = await accounts.signedInUser(2);
    const s = await startWithPage(a);
    const batch = [
      { role: 'interviewer', content: `Again? ${crypto.randomUUID()}`, question_detected: true, id: crypto.randomUUID() },
      { role: 'ai_response', content: 'Once — ünïcödé', id: crypto.randomUUID() },
    ];
    await okJson(post('/api/store-messages', { session: s.token }, { session_id: s.id, messages: batch }));
    const before = await accounts.storedState(a);
    const again = await post('/api/store-messages', { session: s.token }, { session_id: s.id, messages: batch });
    expect(again.status).toBe(200);
    expect(await accounts.storedState(a)).toEqual(before);
  });

  it('an ended session is ended once: a second end changes nothing', async () => {
    const a = await accounts.signedInUser(2);
    const s = await startWithPage(a);
    const end = { session_id: s.id, end_reason: 'user_ended' };
    await okJson(post('/api/session-end', { session: s.token }, end));
    const before = [await publicView(a), await accounts.storedState(a)];
    const again = await post('/api/session-end', { session: s.token }, { ...end, end_reason: 'server_ended' });
    expect(again.status).toBeLessThan(500);
    expect([await publicView(a), await accounts.storedState(a)]).toEqual(before);
  });
});
