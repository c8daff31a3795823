// The one controller of the backend's session record: start, heartbeat, temporary recognition
// keys, the questions and answers in batches, and the end.
import { apiPost, RequestTimeoutError, setSessionToken } from '../api/client';
import { loadPastSessions } from '../setup/pastSessions';
import { audioStore } from '../stores/audioStore';
import { authStore } from '../stores/authStore';
import { sessionStore } from '../stores/sessionStore';
import { randomId } from '../randomId';
import { keepUnsent, sendUnsent } from './unsentMessages';

export const HEARTBEAT_INTERVAL_MS = 30_000;
export const KEY_CHECK_INTERVAL_MS = 15_000;
export const KEY_REFRESH_THRESHOLD_MS = 120_000;
export const BATCH_FLUSH_INTERVAL_MS = 30_000;
export const BATCH_SIZE_TRIGGER = 20;
export const KEY_REFRESH_ATTEMPTS = 5;
export const BACKOFF_BASE_MS = 1_000;
/** Attempts of the last send of a session's messages before its end goes on. */
export const FINAL_FLUSH_ATTEMPTS = 3;
/** The first wait of the recovery loop; each failed attempt doubles it, up to the maximum. */
export const RECOVERY_INTERVAL_MS = 5_000;
export const RECOVERY_MAX_INTERVAL_MS = 30_000;
/** How long a start may take before the user is told; a later answer is ended at once. */
export const START_TIMEOUT_MS = 30_000;
/** How long a late start is waited for, to end the session it opened. */
export const LATE_START_LIMIT_MS = 300_000;
/** The most the end of a session waits for the backend (last messages and "/api/session-end"). */
export const END_BUDGET_MS = 10_000;
/** The least time the end call gets, even when the last messages took the rest. */
const END_CALL_MIN_MS = 2_000;
/** Heartbeats in a row that fail with a network error or a 5xx status before "reconnecting". */
export const HEARTBEAT_FAILURES_BEFORE_RECOVERY = 2;
export const APP_VERSION = '2.2.0';
export const START_UNREACHABLE_WARNING = 'Could not reach the server. Check your connection and try again.';
export const START_TIMEOUT_WARNING = `The server did not answer within ${START_TIMEOUT_MS / 1000} s. Try again.`;

export type EndReason = 'user_ended' | 'server_ended';

/** One question or answer of the session, stored by the backend in batches. */
export interface TranscriptMessage {
  role: 'interviewer' | 'ai_response';
  content: string;
  /** true for the interviewer's questions */
  question_detected?: boolean;
  /**
   * Given when the message is queued and kept with it: a batch the backend stored although the
   * app gave up waiting is sent again later, and the backend stores each id once.
   */
  id?: string;
}

type Timer = ReturnType<typeof setInterval>;

/** The session this controller runs: its id and token, and the account it belongs to. */
interface Running {
  id: string;
  token: string | null;
  account: string | null;
}

let running: Running | null = null;
let heartbeatTimer: Timer | null = null;
let keyCheckTimer: Timer | null = null;
let flushTimer: Timer | null = null;
let recoveryTimer: ReturnType<typeof setTimeout> | null = null;
let recoveryAttempt = 0;
let heartbeatFailures = 0;
let queue: TranscriptMessage[] = [];
/** A batch on its way; `kept` once the end has kept it, so that its failure does not keep it again. */
interface Send {
  batch: TranscriptMessage[];
  kept: boolean;
}
const sendsInFlight = new Map<Promise<boolean>, Send>();
let starting: Promise<boolean> | null = null;
let refreshing: Promise<boolean> | null = null;
let ending: Promise<void> | null = null;

const store = () => sessionStore.getState();

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Delay before attempt k + 1 (k from 0): 1 s × 2^k plus a random 0 to 1 s. */
export function backoffDelay(k: number): number {
  return BACKOFF_BASE_MS * 2 ** k + Math.random() * BACKOFF_BASE_MS;
}

function clear(timer: Timer | null): null {
  if (timer !== null) clearInterval(timer);
  return null;
}

function stopTimers(): void {
  heartbeatTimer = clear(heartbeatTimer);
  keyCheckTimer = clear(keyCheckTimer);
  flushTimer = clear(flushTimer);
  stopRecovery();
}

function stopRecovery(): void {
  if (recoveryTimer !== null) clearTimeout(recoveryTimer);
  recoveryTimer = null;
  recoveryAttempt = 0;
}

function startTimers(): void {
  stopTimers();
  heartbeatFailures = 0;
  heartbeatTimer = setInterval(() => void heartbeat(), HEARTBEAT_INTERVAL_MS);
  keyCheckTimer = setInterval(checkKey, KEY_CHECK_INTERVAL_MS);
  flushTimer = setInterval(() => void sendQueued(), BATCH_FLUSH_INTERVAL_MS);
}

export function isActive(): boolean {
  const status = store().sessionStatus;
  return status === 'active' || status === 'reconnecting';
}

interface StartBody {
  session_id: string;
  deepgram_temp_key: string | null;
  deepgram_key_expires_at: string | null;
  hard_end_at: string | null;
  paid_until: string | null;
  session_token?: string | null;
  tone_profile?: unknown;
}

/** Starts a session with the backend; a start already running is the one answered. */
export function startSession(): Promise<boolean> {
  starting ??= runStart().finally(() => {
    starting = null;
  });
  return starting;
}

function sleepFor<T>(ms: number, value: T): Promise<T> {
  return new Promise((resolve) => setTimeout(() => resolve(value), ms));
}

async function runStart(): Promise<boolean> {
  const s = store();
  s.setSessionStatus('starting');
  const account = authStore.getState().user?.id ?? null;
  // What an earlier end could not send goes first, with the user's own credentials.
  if (account) void sendUnsent(account);
  const request = apiPost(
    '/api/session-start',
    {
      mode: s.sessionType,
      company: s.company,
      job_description: s.jobDesc,
      resume_content: s.selectedResume?.content ?? '',
      extra_instructions: s.instructions,
      language: s.language,
      client_instance_id: s.clientInstanceId,
      app_version: APP_VERSION,
    },
    undefined,
    { timeoutMs: LATE_START_LIMIT_MS, sessionToken: null },
  );
  try {
    const res = await Promise.race([request, sleepFor(START_TIMEOUT_MS, null)]);
    if (res === null) {
      console.error('[lifecycle] Session start error:', `no answer within ${START_TIMEOUT_MS / 1000} s`);
      failStart(START_TIMEOUT_WARNING);
      void endLateStart(request);
      return false;
    }
    if (!res.ok) {
      const body = (await res.json().catch(() => ({ error: { message: 'Session start failed' } }))) as {
        error?: { message?: string };
      } | null;
      console.error('[lifecycle] Session start failed:', body);
      failStart(body?.error?.message || 'Failed to start session');
      return false;
    }
    const data = (await res.json()) as StartBody;
    const sessionToken = data.session_token ?? null;
    running = { id: data.session_id, token: sessionToken, account };
    sessionStore.setState({
      appSessionId: data.session_id,
      deepgramTempKey: data.deepgram_temp_key,
      deepgramKeyExpiresAt: data.deepgram_key_expires_at,
      hardEndAt: data.hard_end_at,
      paidUntil: data.paid_until,
      sessionToken,
      toneProfile: data.tone_profile ?? null,
      sessionStatus: 'active',
      sessionWarning: null,
    });
    setSessionToken(sessionToken);
    queue = [];
    startTimers();
    console.log('[lifecycle] Session started:', data.session_id);
    return true;
  } catch (err) {
    console.error('[lifecycle] Session start error:', err);
    failStart(err instanceof RequestTimeoutError ? START_TIMEOUT_WARNING : START_UNREACHABLE_WARNING);
    return false;
  }
}

function failStart(warning: string): void {
  store().setSessionStatus('error');
  store().setSessionWarning(warning);
}

/** A start the backend accepted after the user was told it failed: that session is ended. */
async function endLateStart(request: Promise<Response>): Promise<void> {
  try {
    const res = await request;
    if (!res.ok) return;
    const data = (await res.json()) as Partial<StartBody>;
    if (!data.session_id) return;
    console.warn('[lifecycle] Ending session', data.session_id, 'that started after the time limit');
    await apiPost('/api/session-end', { session_id: data.session_id, end_reason: 'user_ended' }, undefined, {
      sessionToken: data.session_token ?? null,
    });
  } catch (err) {
    console.error('[lifecycle] Ending a late session failed:', err);
  }
}

/** Applies a heartbeat answer: a changed status is logged ("ended" closes the session). */
async function applyHeartbeat(res: Response): Promise<void> {
  const body = (await res.json().catch(() => ({}))) as { status?: string; paid_until?: string | null };
  if (body.paid_until != null) store().setPaidUntil(body.paid_until);
  if (body.status !== undefined && body.status !== 'active') {
    console.log('[lifecycle] Session status changed:', body.status);
    if (body.status === 'ended') await endSession('server_ended');
  }
}

async function heartbeat(): Promise<void> {
  if (!running) {
    stopTimers();
    return;
  }
  let connectionFailed = false;
  try {
    const res = await apiPost('/api/session-heartbeat', {});
    if (res.ok) {
      heartbeatFailures = 0;
      await applyHeartbeat(res);
      return;
    }
    connectionFailed = res.status >= 500;
  } catch (err) {
    console.error('[lifecycle] Heartbeat failed:', err);
    connectionFailed = true;
  }
  heartbeatFailures = connectionFailed ? heartbeatFailures + 1 : 0;
  if (heartbeatFailures >= HEARTBEAT_FAILURES_BEFORE_RECOVERY && store().sessionStatus === 'active') {
    enterRecovery();
  }
}

/**
 * The backend did not answer twice in a row: the heartbeat pauses and the backend is tried again
 * after 5 s, then after twice as long each time (at most 30 s), one attempt at a time, for as
 * long as the session runs. The live view shows the state meanwhile.
 */
function enterRecovery(): void {
  heartbeatTimer = clear(heartbeatTimer);
  heartbeatFailures = 0;
  store().setSessionStatus('reconnecting');
  stopRecovery();
  scheduleRecovery();
}

function scheduleRecovery(): void {
  const wait = Math.min(RECOVERY_INTERVAL_MS * 2 ** recoveryAttempt, RECOVERY_MAX_INTERVAL_MS);
  recoveryTimer = setTimeout(() => void recoveryAttemptOnce(), wait);
}

async function recoveryAttemptOnce(): Promise<void> {
  recoveryTimer = null;
  if (store().sessionStatus !== 'reconnecting' || !running) {
    stopRecovery();
    return;
  }
  const n = ++recoveryAttempt;
  console.log(`[recovery] Reconnect attempt ${n}`);
  let res: Response | null = null;
  try {
    res = await apiPost('/api/session-heartbeat', {});
  } catch {
    res = null;
  }
  if (store().sessionStatus !== 'reconnecting' || !running) return;
  // Any answer but a server failure means the backend is reachable again.
  if (res && res.status < 500) {
    console.log('[recovery] Reconnected successfully');
    stopRecovery();
    store().setSessionStatus('active');
    heartbeatTimer = setInterval(() => void heartbeat(), HEARTBEAT_INTERVAL_MS);
    checkKey();
    if (res.ok) await applyHeartbeat(res);
    return;
  }
  console.log(`[recovery] Attempt ${n} failed`);
  scheduleRecovery();
}

function checkKey(): void {
  const { deepgramKeyExpiresAt } = store();
  if (!isActive() || !deepgramKeyExpiresAt || refreshing) return;
  if (Date.parse(deepgramKeyExpiresAt) - Date.now() <= KEY_REFRESH_THRESHOLD_MS) {
    console.log('[lifecycle] Deepgram key expiring soon, refreshing...');
    void refreshDeepgramKey();
  }
}

/**
 * Asks the backend for a new recognition key, five attempts with back-off; a refresh already
 * running is the one answered. Stops early when the session it was started for has ended, so
 * that no key is stored after the end.
 */
export function refreshDeepgramKey(): Promise<boolean> {
  refreshing ??= runRefresh().finally(() => {
    refreshing = null;
  });
  return refreshing;
}

async function runRefresh(): Promise<boolean> {
  const sessionId = store().appSessionId;
  for (let k = 0; k < KEY_REFRESH_ATTEMPTS; k++) {
    if (!sessionId || store().appSessionId !== sessionId) return false;
    try {
      const res = await apiPost('/api/refresh-deepgram-key', {});
      if (res.ok) {
        const body = (await res.json()) as { deepgram_temp_key: string; deepgram_key_expires_at: string };
        if (store().appSessionId !== sessionId) return false;
        store().setDeepgramTempKey(body.deepgram_temp_key, body.deepgram_key_expires_at);
        console.log('[lifecycle] Deepgram key refreshed, expires:', body.deepgram_key_expires_at);
        return true;
      }
      if (res.status === 429) console.warn('[lifecycle] Key refresh rate limited, attempt', k + 1);
      else console.error('[lifecycle] Key refresh failed:', res.status);
    } catch (err) {
      console.error('[lifecycle] Key refresh error:', err);
    }
    if (k < KEY_REFRESH_ATTEMPTS - 1) await sleep(backoffDelay(k));
  }
  console.error('[lifecycle] Key refresh failed after all retries');
  return false;
}

/** Queues a question or answer of the running session; a message without a session is discarded. */
export function queueTranscriptMessage(message: TranscriptMessage): void {
  if (!running) return;
  queue.push(message.id ? message : { ...message, id: randomId() });
  if (queue.length >= BATCH_SIZE_TRIGGER) void sendQueued();
}

/** Messages waiting for the next send (for the live view's figures and for tests). */
export function queuedMessageCount(): number {
  return queue.length;
}

/**
 * Sends the whole queue as one batch; a failed batch goes back in front, or, when its session
 * has ended meanwhile, is kept for the account's next start. True when stored.
 */
function sendQueued(timeoutMs?: number): Promise<boolean> {
  const session = running;
  if (queue.length === 0 || !session) return Promise.resolve(true);
  const batch = queue;
  queue = [];
  const sending: Send = { batch, kept: false };
  const send = (async () => {
    try {
      const res = await apiPost('/api/store-messages', { session_id: session.id, messages: batch }, undefined, {
        timeoutMs,
        sessionToken: session.token,
      });
      if (res.ok) return true;
      console.error('[lifecycle] Failed to store transcript batch:', res.status);
    } catch (err) {
      console.error('[lifecycle] Transcript batch send failed:', err);
    }
    if (sending.kept) return false;
    if (running === session) queue = [...batch, ...queue];
    else if (session.account) keepUnsent(session.account, { session_id: session.id, messages: batch, end_reason: null });
    return false;
  })();
  sendsInFlight.set(send, sending);
  void send.finally(() => sendsInFlight.delete(send));
  return send;
}

const remaining = (deadline: number) => deadline - Date.now();

/**
 * The last send of a session, within the end's time budget: waits for sends in flight, then
 * retries with back-off while time is left (some of it stays for the end call).
 */
async function finalFlush(deadline: number): Promise<void> {
  const forFlush = () => remaining(deadline) - END_CALL_MIN_MS;
  await Promise.race([Promise.all([...sendsInFlight.keys()]), sleepFor(Math.max(0, forFlush()), null)]);
  for (let k = 0; k < FINAL_FLUSH_ATTEMPTS && queue.length > 0 && forFlush() > 0; k++) {
    if ((await sendQueued(forFlush())) && queue.length === 0) return;
    const wait = Math.min(backoffDelay(k), forFlush());
    if (k < FINAL_FLUSH_ATTEMPTS - 1 && wait > 0) await sleep(wait);
  }
}

/** Whether the backend took the end (or refused it for good: the session is not there). */
async function tellEnd(session: Running, reason: EndReason, deadline: number): Promise<boolean> {
  try {
    const res = await apiPost('/api/session-end', { session_id: session.id, end_reason: reason }, undefined, {
      timeoutMs: Math.max(remaining(deadline), END_CALL_MIN_MS),
      sessionToken: session.token,
    });
    return res.ok || (res.status >= 400 && res.status < 500 && res.status !== 408 && res.status !== 429);
  } catch (err) {
    console.error('[lifecycle] Session end call failed:', err);
    return false;
  }
}

/**
 * Ends the running session (nothing without one); completes when it is closed here, within about
 * 10 s whatever the backend does. What could not be sent is kept for the account's next start.
 */
export function endSession(reason: EndReason = 'user_ended'): Promise<void> {
  if (ending) return ending;
  const session = running;
  if (!session) return Promise.resolve();
  ending = (async () => {
    const deadline = Date.now() + END_BUDGET_MS;
    let told = false;
    try {
      store().setSessionStatus('ending');
      stopTimers();
      await finalFlush(deadline);
      told = await tellEnd(session, reason, deadline);
    } finally {
      // A batch still on its way (the periodic send's own limit is 30 s) is kept with the rest
      // now, ahead of what was queued after it: the page may be gone before that send gives up.
      const unsettled = [...sendsInFlight.values()].filter((s) => !s.kept);
      for (const s of unsettled) s.kept = true;
      queue = [...unsettled.flatMap((s) => s.batch), ...queue];
      if (session.account && (queue.length > 0 || !told)) {
        keepUnsent(session.account, { session_id: session.id, messages: queue, end_reason: told ? null : reason });
      } else if (queue.length > 0) {
        console.error(`[lifecycle] Could not store ${queue.length} transcript messages; they are lost`);
      }
      queue = [];
      running = null;
      setSessionToken(null);
      store().resetRuntimeSession();
      audioStore.getState().resetAudioState();
      ending = null;
      void loadPastSessions();
    }
  })();
  return ending;
}

/**
 * Stops every timer and forgets the running session and its queued messages without telling the
 * backend (tests start each case from here). Dropped messages are logged with their count.
 */
export function resetLifecycle(): void {
  stopTimers();
  if (queue.length > 0) console.warn(`[lifecycle] Dropping ${queue.length} queued transcript messages`);
  queue = [];
  running = null;
  heartbeatFailures = 0;
  sendsInFlight.clear();
  starting = null;
  refreshing = null;
  ending = null;
}
