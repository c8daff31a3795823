import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiFetch, getSessionToken, setTokenProvider } from '../api/client';
import { audioStore } from '../stores/audioStore';
import { enterSignedInState } from '../stores/authStore';
import { sessionStore } from '../stores/sessionStore';
import { captureConsole, jsonResponse, tokenExpiringIn } from '../test/fakeBridge';
import { keptUnsent } from './unsentMessages';
import {
  endSession,
  isActive,
  queueTranscriptMessage,
  queuedMessageCount,
  refreshDeepgramKey,
  resetLifecycle,
  START_TIMEOUT_WARNING,
  START_UNREACHABLE_WARNING,
  startSession,
  type TranscriptMessage,
} from './sessionLifecycle';

type Reply = Response | Error | ((init: RequestInit) => Promise<Response>);

/** A backend that takes the request and never answers (the request's own time limit ends it). */
const stall = (init: RequestInit) =>
  new Promise<Response>((_, reject) =>
    init.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError'))),
  );

interface Call {
  path: string;
  body: Record<string, unknown>;
  headers: Headers;
  at: number;
}

/** A backend answering by path from queues of replies (the last reply of a queue repeats). */
function fakeBackend(routes: Record<string, Reply[]>) {
  const calls: Call[] = [];
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname;
    const body = init.body ? (JSON.parse(String(init.body)) as Record<string, unknown>) : {};
    calls.push({ path, body, headers: init.headers as Headers, at: Date.now() });
    const replies = routes[path];
    if (!replies || replies.length === 0) return jsonResponse({});
    const reply = (replies.length > 1 ? replies.shift() : replies[0]) as Reply;
    if (typeof reply === 'function') return reply(init);
    if (reply instanceof Error) throw reply;
    return reply.clone();
  });
  vi.stubGlobal('fetch', fetchMock);
  return {
    routes,
    calls,
    of: (path: string) => calls.filter((c) => c.path === path),
    /** The i-th request to a path; fails the test when there is none. */
    nth(path: string, i = 0): Call {
      const call = calls.filter((c) => c.path === path)[i];
      if (!call) throw new Error(`no request ${i} to ${path}`);
      return call;
    },
  };
}

const started = (extra: Record<string, unknown> = {}) =>
  jsonResponse({
    session_id: 'sess-1',
    deepgram_temp_key: 'dg-1',
    deepgram_key_expires_at: new Date(Date.now() + 600_000).toISOString(),
    hard_end_at: '2026-12-16T14:00:00Z',
    paid_until: '2026-12-16T13:30:00Z',
    session_token: 'st-1',
    tone_profile: { tone: 'calm' },
    ...extra,
  });

const msg = (n: number): TranscriptMessage => ({ role: 'interviewer', content: `Q${n}`, question_detected: true, id: `m${n}` });
const contents = (call: Call) => (call.body.messages as TranscriptMessage[]).map((m) => m.content);

let log: ReturnType<typeof captureConsole>;

const START_AT = new Date('2026-12-16T10:00:00Z').getTime();

beforeEach(() => {
  log = captureConsole();
  vi.useFakeTimers({ now: START_AT });
  vi.spyOn(Math, 'random').mockReturnValue(0);
  resetLifecycle();
});

afterEach(() => {
  resetLifecycle();
});

describe('startSession', () => {
  it('sends every field, keeps the record, fills the session-token slot and starts the heartbeat', async () => {
    const backend = fakeBackend({ '/api/session-start': [started()] });
    sessionStore.setState({
      sessionType: 'free',
      company: 'Acme',
      jobDesc: 'Build things',
      instructions: 'be brief',
      selectedResume: { id: 'r', name: 'cv.txt', size: 3, content: 'CV text', uploadedAt: '', isDefault: true },
    });

    expect(await startSession()).toBe(true);

    expect(backend.nth('/api/session-start', 0).body).toEqual({
      mode: 'free',
      company: 'Acme',
      job_description: 'Build things',
      resume_content: 'CV text',
      extra_instructions: 'be brief',
      language: 'en',
      client_instance_id: sessionStore.getState().clientInstanceId,
      app_version: '2.2.0',
    });
    expect(sessionStore.getState()).toMatchObject({
      appSessionId: 'sess-1',
      sessionStatus: 'active',
      deepgramTempKey: 'dg-1',
      sessionToken: 'st-1',
      toneProfile: { tone: 'calm' },
      paidUntil: '2026-12-16T13:30:00Z',
      hardEndAt: '2026-12-16T14:00:00Z',
    });
    expect(getSessionToken()).toBe('st-1');
    expect(isActive()).toBe(true);

    await vi.advanceTimersByTimeAsync(30_000);
    const beat = backend.of('/api/session-heartbeat');
    expect(beat).toHaveLength(1);
    const { body, headers } = backend.nth('/api/session-heartbeat');
    expect(body).toEqual({});
    expect(headers.get('x-session-token')).toBe('st-1');
    expect(headers.has('Authorization')).toBe(false);
  });

  it.each([
    ['a JSON error with a message', jsonResponse({ error: { message: 'No credits left' } }, 402), 'No credits left'],
    ['a JSON error without a message', jsonResponse({ error: {} }, 500), 'Failed to start session'],
    ['a body that is not JSON', new Response('<html>bad gateway</html>', { status: 502 }), 'Session start failed'],
  ])('a refusal with %s shows its text and leaves "error"', async (_, reply, warning) => {
    const backend = fakeBackend({ '/api/session-start': [reply] });
    expect(await startSession()).toBe(false);
    expect(sessionStore.getState()).toMatchObject({ sessionStatus: 'error', sessionWarning: warning, appSessionId: null });
    expect(getSessionToken()).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(backend.calls).toHaveLength(1);
  });

  it('an unreachable backend says so', async () => {
    fakeBackend({ '/api/session-start': [new TypeError('Failed to fetch')] });
    sessionStore.setState({ sessionWarning: null });
    expect(await startSession()).toBe(false);
    expect(sessionStore.getState()).toMatchObject({ sessionStatus: 'error', sessionWarning: START_UNREACHABLE_WARNING });
  });

  it('a start past the time limit says so, and the session the backend opens later is ended', async () => {
    let answer!: (r: Response) => void;
    const backend = fakeBackend({
      '/api/session-start': [() => new Promise<Response>((r) => (answer = r))],
    });
    const result = startSession();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await result).toBe(false);
    expect(sessionStore.getState()).toMatchObject({ sessionStatus: 'error', sessionWarning: START_TIMEOUT_WARNING });

    answer(started({ session_id: 'late-1', session_token: 'st-late' }));
    await vi.advanceTimersByTimeAsync(0);
    const end = backend.nth('/api/session-end');
    expect(end.body).toEqual({ session_id: 'late-1', end_reason: 'user_ended' });
    expect(end.headers.get('x-session-token')).toBe('st-late');
    expect(sessionStore.getState().appSessionId).toBeNull();
  });

  it('runs one start at a time, whoever asks', async () => {
    let answer!: (r: Response) => void;
    const backend = fakeBackend({ '/api/session-start': [() => new Promise<Response>((r) => (answer = r))] });
    const first = startSession();
    const second = startSession();
    answer(started());
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(backend.of('/api/session-start')).toHaveLength(1);
  });
});

describe('message batches', () => {
  it('sends at once when the 20th message is queued, with all 20', async () => {
    const backend = fakeBackend({ '/api/session-start': [started()] });
    await startSession();
    for (let i = 1; i <= 19; i++) queueTranscriptMessage(msg(i));
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.of('/api/store-messages')).toHaveLength(0);

    queueTranscriptMessage(msg(20));
    await vi.advanceTimersByTimeAsync(0);
    const sends = backend.of('/api/store-messages');
    expect(sends).toHaveLength(1);
    expect(backend.nth('/api/store-messages').body.session_id).toBe('sess-1');
    expect(contents(backend.nth('/api/store-messages'))).toEqual(Array.from({ length: 20 }, (_, i) => `Q${i + 1}`));
  });

  it.each([
    ['a failure status', jsonResponse({ error: { message: 'down' } }, 503)],
    ['a network failure', new TypeError('Failed to fetch')],
  ])('puts a batch refused with %s back in front of newer messages', async (_, failure) => {
    const backend = fakeBackend({ '/api/session-start': [started()], '/api/store-messages': [failure, jsonResponse({ ok: true })] });
    await startSession();
    queueTranscriptMessage(msg(1));
    queueTranscriptMessage(msg(2));
    await vi.advanceTimersByTimeAsync(30_000);
    queueTranscriptMessage(msg(3));
    queueTranscriptMessage(msg(4));
    await vi.advanceTimersByTimeAsync(30_000);

    const sends = backend.of('/api/store-messages');
    expect(sends.map(contents)).toEqual([
      ['Q1', 'Q2'],
      ['Q1', 'Q2', 'Q3', 'Q4'],
    ]);
    expect(queuedMessageCount()).toBe(0);
  });

  it('gives each message an id that stays with it when its batch is sent again', async () => {
    const backend = fakeBackend({ '/api/session-start': [started()], '/api/store-messages': [new TypeError('Failed to fetch'), jsonResponse({ ok: true })] });
    await startSession();
    queueTranscriptMessage({ role: 'interviewer', content: 'Q1', question_detected: true });
    queueTranscriptMessage({ role: 'ai_response', content: 'A1' });
    await vi.advanceTimersByTimeAsync(30_000);
    queueTranscriptMessage({ role: 'interviewer', content: 'Q2', question_detected: true });
    await vi.advanceTimersByTimeAsync(30_000);

    const ids = backend.of('/api/store-messages').map((c) => (c.body.messages as TranscriptMessage[]).map((m) => m.id));
    expect(ids).toHaveLength(2);
    expect(ids[1]?.slice(0, 2)).toEqual(ids[0]);
    expect(new Set(ids[1]).size).toBe(3);
    expect(ids[1]?.every((id) => typeof id === 'string' && id.length > 0)).toBe(true);
  });

  it('a reset without the backend drops the queue, saying how many messages it drops', async () => {
    const backend = fakeBackend({ '/api/session-start': [started()] });
    await startSession();
    queueTranscriptMessage(msg(1));
    queueTranscriptMessage(msg(2));
    resetLifecycle();
    expect(log.has('[lifecycle] Dropping 2 queued transcript messages')).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(backend.calls.map((c) => c.path)).toEqual(['/api/session-start']);
  });

  it('discards a message offered while no session runs', async () => {
    const backend = fakeBackend({});
    queueTranscriptMessage(msg(1));
    expect(queuedMessageCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(backend.calls).toHaveLength(0);
  });
});

describe('recognition key', () => {
  it.each([
    [0, [0, 1_000, 3_000, 7_000, 15_000]],
    [0.5, [0, 1_500, 4_000, 8_500, 17_000]],
  ])('backs off 1, 2, 4 and 8 s plus random %f s between five rate-limited attempts', async (random, schedule) => {
    vi.mocked(Math.random).mockReturnValue(random);
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/refresh-deepgram-key': [jsonResponse({ error: 'slow down' }, 429)],
    });
    await startSession();
    const key = { ...sessionStore.getState() };

    const result = refreshDeepgramKey();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await result).toBe(false);

    const attempts = backend.of('/api/refresh-deepgram-key');
    expect(attempts.map((c) => c.at - backend.nth('/api/refresh-deepgram-key').at)).toEqual(schedule);
    expect(log.has('[lifecycle] Key refresh rate limited, attempt 5')).toBe(true);
    expect(log.has('[lifecycle] Key refresh failed after all retries')).toBe(true);
    expect(sessionStore.getState()).toMatchObject({ deepgramTempKey: key.deepgramTempKey, deepgramKeyExpiresAt: key.deepgramKeyExpiresAt });
  });

  it.each([
    [134_000, 1],
    [136_000, 0],
  ])('a key expiring %i ms after the start is refreshed by the first check %i times', async (left, atFirstCheck) => {
    const backend = fakeBackend({
      '/api/session-start': [started({ deepgram_key_expires_at: new Date(Date.now() + left).toISOString() })],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(backend.of('/api/refresh-deepgram-key')).toHaveLength(atFirstCheck);
  });

  it('stores the refreshed key once an attempt succeeds, and stores none after the session ended', async () => {
    const later = new Date(Date.now() + 900_000).toISOString();
    const backend = fakeBackend({
      '/api/session-start': [started({ deepgram_key_expires_at: new Date(Date.now() + 60_000).toISOString() })],
      '/api/refresh-deepgram-key': [new TypeError('offline'), jsonResponse({ deepgram_temp_key: 'dg-2', deepgram_key_expires_at: later })],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(16_500);
    expect(sessionStore.getState()).toMatchObject({ deepgramTempKey: 'dg-2', deepgramKeyExpiresAt: later });

    backend.routes['/api/refresh-deepgram-key'] = [jsonResponse({}, 500), jsonResponse({ deepgram_temp_key: 'dg-3', deepgram_key_expires_at: later })];
    sessionStore.setState({ deepgramKeyExpiresAt: new Date(Date.now() + 1_000).toISOString() });
    await vi.advanceTimersByTimeAsync(15_000); // refresh fails once and waits
    await endSession();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sessionStore.getState().deepgramTempKey).toBeNull();
  });
});

describe('heartbeat', () => {
  it('a "paused" status only logs, and keeps paid_until', async () => {
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/session-heartbeat': [jsonResponse({ status: 'paused', paid_until: '2026-12-16T14:30:00Z' })],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(log.has('[lifecycle] Session status changed: paused')).toBe(true);
    expect(sessionStore.getState()).toMatchObject({ sessionStatus: 'active', paidUntil: '2026-12-16T14:30:00Z' });
    expect(backend.of('/api/session-end')).toHaveLength(0);
  });

  it('"ended" closes the session with "server_ended" after storing the queued messages', async () => {
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/session-heartbeat': [jsonResponse({ status: 'ended' })],
    });
    await startSession();
    queueTranscriptMessage(msg(1));
    audioStore.setState({ transcription: 'hello' });
    await vi.advanceTimersByTimeAsync(30_000);

    expect(backend.calls.map((c) => c.path)).toEqual([
      '/api/session-start',
      '/api/session-heartbeat',
      '/api/store-messages',
      '/api/session-end',
    ]);
    expect(contents(backend.nth('/api/store-messages', 0))).toEqual(['Q1']);
    expect(backend.nth('/api/session-end', 0).body).toEqual({ session_id: 'sess-1', end_reason: 'server_ended' });
    expect(sessionStore.getState()).toMatchObject({ sessionStatus: 'idle', appSessionId: null, sessionToken: null });
    expect(audioStore.getState().transcription).toBe('');
    expect(getSessionToken()).toBeNull();
  });
});

describe('endSession', () => {
  it('without a session id makes no request', async () => {
    const backend = fakeBackend({});
    await endSession();
    expect(backend.calls).toHaveLength(0);
  });

  it('flushes, ends with "user_ended", stops every timer and returns to the user\'s credentials', async () => {
    const backend = fakeBackend({ '/api/session-start': [started()] });
    setTokenProvider(async () => 'user-token');
    await startSession();
    queueTranscriptMessage(msg(1));
    await endSession();

    expect(backend.of('/api/store-messages')).toHaveLength(1);
    expect(backend.nth('/api/session-end', 0).body).toEqual({ session_id: 'sess-1', end_reason: 'user_ended' });
    const count = backend.calls.length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(backend.calls.length).toBe(count);

    await apiFetch('/api/credits', { method: 'GET' });
    const last = backend.calls.at(-1)!;
    expect(last.headers.get('Authorization')).toBe('Bearer user-token');
    expect(last.headers.has('x-session-token')).toBe(false);
  });

  it('retries the final send with back-off before the end goes on', async () => {
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/store-messages': [jsonResponse({}, 503), new TypeError('offline'), jsonResponse({ ok: true })],
    });
    await startSession();
    queueTranscriptMessage(msg(1));
    queueTranscriptMessage(msg(2));
    const done = endSession('server_ended');
    await vi.advanceTimersByTimeAsync(3_000);
    await done;

    const sends = backend.of('/api/store-messages');
    expect(sends.map((c) => c.at - backend.nth('/api/store-messages').at)).toEqual([0, 1_000, 3_000]);
    expect(sends.map(contents)).toEqual([['Q1', 'Q2'], ['Q1', 'Q2'], ['Q1', 'Q2']]);
    expect(backend.of('/api/session-end')).toHaveLength(1);
    expect(backend.nth('/api/session-end', 0).at).toBeGreaterThanOrEqual(backend.nth('/api/store-messages', 2).at);
  });

  it('logs how many messages are lost when the final send fails three times, and still ends', async () => {
    const backend = fakeBackend({ '/api/session-start': [started()], '/api/store-messages': [jsonResponse({}, 500)] });
    await startSession();
    for (let i = 1; i <= 3; i++) queueTranscriptMessage(msg(i));
    const done = endSession();
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    expect(backend.of('/api/store-messages')).toHaveLength(3);
    expect(log.has('Could not store 3 transcript messages')).toBe(true);
    expect(backend.of('/api/session-end')).toHaveLength(1);
    expect(sessionStore.getState().sessionStatus).toBe('idle');
  });

  it('waits for a send in flight, so that its failed batch is part of the final send', async () => {
    let answerFirst: (r: Response) => void = () => undefined;
    const first = new Promise<Response>((resolve) => (answerFirst = resolve));
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/store-messages': [() => first, jsonResponse({ ok: true })],
    });
    await startSession();
    for (let i = 1; i <= 21; i++) queueTranscriptMessage(msg(i));

    const done = endSession();
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.of('/api/store-messages')).toHaveLength(1);
    expect(backend.of('/api/session-end')).toHaveLength(0);
    answerFirst(jsonResponse({}, 500));
    await done;

    const sends = backend.of('/api/store-messages');
    expect(sends.map(contents)).toEqual([
      Array.from({ length: 20 }, (_, i) => `Q${i + 1}`),
      Array.from({ length: 21 }, (_, i) => `Q${i + 1}`),
    ]);
    expect(backend.of('/api/session-end')).toHaveLength(1);
  });
});

describe('recovery', () => {
  it('two failed heartbeats lead to "reconnecting"; a successful attempt returns to "active"', async () => {
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/session-heartbeat': [jsonResponse({}, 503), new TypeError('offline'), new TypeError('offline'), jsonResponse({ status: 'active' })],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sessionStore.getState().sessionStatus).toBe('active');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sessionStore.getState().sessionStatus).toBe('reconnecting');
    expect(isActive()).toBe(true);

    await vi.advanceTimersByTimeAsync(5_000);
    expect(log.has('[recovery] Reconnect attempt 1')).toBe(true);
    expect(log.has('[recovery] Attempt 1 failed')).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(log.has('[recovery] Reconnected successfully')).toBe(true);
    expect(sessionStore.getState().sessionStatus).toBe('active');

    // The regular heartbeat runs again, and no further recovery attempt is made.
    const beats = backend.of('/api/session-heartbeat').length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(backend.of('/api/session-heartbeat').length).toBe(beats + 1);
  });

  it('a refused heartbeat that is not a 5xx does not count', async () => {
    fakeBackend({
      '/api/session-start': [started()],
      '/api/session-heartbeat': [jsonResponse({}, 503), jsonResponse({}, 401), jsonResponse({}, 503)],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(sessionStore.getState().sessionStatus).toBe('active');
  });

  it('keeps trying through a 90-s outage, one attempt at a time; heartbeats and key refreshes resume', async () => {
    let down = false;
    let stalled = 0;
    const offline = (path: string) => async (init: RequestInit) => {
      if (!down) return path === '/api/refresh-deepgram-key' ? fresh() : jsonResponse({ status: 'active' });
      // A backend that does not answer: each request waits for its own 30-s limit.
      stalled++;
      return stall(init);
    };
    const fresh = () =>
      jsonResponse({ deepgram_temp_key: `dg-${Date.now()}`, deepgram_key_expires_at: new Date(Date.now() + 600_000).toISOString() });
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/session-heartbeat': [offline('/api/session-heartbeat')],
      '/api/refresh-deepgram-key': [offline('/api/refresh-deepgram-key')],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    down = true;
    await vi.advanceTimersByTimeAsync(90_000);
    expect(sessionStore.getState().sessionStatus).toBe('reconnecting');
    // Never two recovery heartbeats waiting at once.
    const during = backend.of('/api/session-heartbeat').filter((c) => c.at >= 5 * 60_000);
    for (let i = 1; i < during.length; i++) expect((during[i]?.at ?? 0) - (during[i - 1]?.at ?? 0)).toBeGreaterThanOrEqual(30_000);
    down = false;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(sessionStore.getState().sessionStatus).toBe('active');
    expect(log.has('[recovery] Reconnected successfully')).toBe(true);

    // At minute 12 of a session whose keys last 10 minutes, the key is still good.
    await vi.advanceTimersByTimeAsync(12 * 60_000 - Date.now() + START_AT);
    const expires = Date.parse(sessionStore.getState().deepgramKeyExpiresAt ?? '');
    expect(expires).toBeGreaterThan(Date.now() + 60_000);
    expect(stalled).toBeGreaterThan(0);
  });

  it('refreshes the key one at a time', async () => {
    let answer!: (r: Response) => void;
    const backend = fakeBackend({
      '/api/session-start': [started({ deepgram_key_expires_at: new Date(Date.now() + 60_000).toISOString() })],
      '/api/refresh-deepgram-key': [() => new Promise<Response>((r) => (answer = r))],
    });
    await startSession();
    await vi.advanceTimersByTimeAsync(60_000);
    void refreshDeepgramKey();
    expect(backend.of('/api/refresh-deepgram-key')).toHaveLength(1);
    answer(jsonResponse({ deepgram_temp_key: 'dg-2', deepgram_key_expires_at: new Date(Date.now() + 600_000).toISOString() }));
    await vi.advanceTimersByTimeAsync(0);
    expect(sessionStore.getState().deepgramTempKey).toBe('dg-2');
  });
});

describe('an end the backend does not take', () => {
  it('is over within about 10 s; what was not sent is kept for the account and sent at its next start', async () => {
    localStorage.clear();
    enterSignedInState(tokenExpiringIn(3600, { sub: 'user-a' }));
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/store-messages': [stall],
      '/api/session-end': [stall],
    });
    await startSession();
    queueTranscriptMessage(msg(1));
    queueTranscriptMessage(msg(2));
    let over = false;
    void endSession().then(() => (over = true));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(over).toBe(true);
    expect(sessionStore.getState().appSessionId).toBeNull();
    expect(keptUnsent('user-a')).toEqual([{ session_id: 'sess-1', messages: [msg(1), msg(2)], end_reason: 'user_ended' }]);
    expect(keptUnsent('user-b')).toEqual([]);

    // The next start of the account sends them with the user's credentials, before its own.
    backend.routes['/api/store-messages'] = [jsonResponse({ stored: 2 })];
    backend.routes['/api/session-end'] = [jsonResponse({ ok: true })];
    backend.routes['/api/session-start'] = [started({ session_id: 'sess-2' })];
    setTokenProvider(async () => 'user-token');
    const before = backend.calls.length;
    expect(await startSession()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    const later = backend.calls.slice(before);
    expect(later.map((c) => c.path)).toEqual(['/api/store-messages', '/api/session-start', '/api/session-end']);
    expect(later[0]?.body).toEqual({ session_id: 'sess-1', messages: [msg(1), msg(2)] });
    expect(later[0]?.headers.get('Authorization')).toBe('Bearer user-token');
    expect(later[0]?.headers.get('x-session-token')).toBeNull();
    expect(later[2]?.body).toEqual({ session_id: 'sess-1', end_reason: 'user_ended' });
    expect(keptUnsent('user-a')).toEqual([]);
  });

  it('keeps a batch still on its way at the end with it, once, ahead of what was queued later', async () => {
    localStorage.clear();
    enterSignedInState(tokenExpiringIn(3600, { sub: 'user-a' }));
    const backend = fakeBackend({
      '/api/session-start': [started()],
      '/api/store-messages': [stall],
      '/api/session-end': [stall],
    });
    await startSession();
    queueTranscriptMessage(msg(1));
    await vi.advanceTimersByTimeAsync(30_000); // the periodic send takes Q1 and waits for 30 s
    expect(backend.of('/api/store-messages').map(contents)).toEqual([['Q1']]);
    queueTranscriptMessage(msg(2));
    let over = false;
    void endSession().then(() => (over = true));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(over).toBe(true);
    const kept = [{ session_id: 'sess-1', messages: [msg(1), msg(2)], end_reason: 'user_ended' }];
    expect(keptUnsent('user-a')).toEqual(kept);
    // The periodic send gives up later: what it carried is not kept a second time.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(keptUnsent('user-a')).toEqual(kept);
  });
});
