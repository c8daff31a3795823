// The one controller of the backend's session record: start, heartbeat, temporary recognition
// keys, the questions and answers in batches, and the end.
import { apiPost, setSessionToken } from '../api/client';
import { loadPastSessions } from '../setup/pastSessions';
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';

export const HEARTBEAT_INTERVAL_MS = 30_000;
export const KEY_CHECK_INTERVAL_MS = 15_000;
export const KEY_REFRESH_THRESHOLD_MS = 120_000;
export const BATCH_FLUSH_INTERVAL_MS = 30_000;
export const BATCH_SIZE_TRIGGER = 20;
export const KEY_REFRESH_ATTEMPTS = 5;
export const BACKOFF_BASE_MS = 1_000;
/** Attempts of the last send of a session's messages before its end goes on. */
export const FINAL_FLUSH_ATTEMPTS = 3;
export const RECOVERY_INTERVAL_MS = 5_000;
export const RECOVERY_ATTEMPTS = 3;
/** Heartbeats in a row that fail with a network error or a 5xx status before "reconnecting". */
export const HEARTBEAT_FAILURES_BEFORE_RECOVERY = 2;
export const APP_VERSION = '2.2.0';
export const CONNECTION_LOST_WARNING = 'Connection lost. Please restart session.';

export type EndReason = 'user_ended' | 'server_ended';

/** One question or answer of the session, stored by the backend in batches. */
export interface TranscriptMessage {
  role: 'interviewer' | 'ai_response';
  content: string;
  /** true for the interviewer's questions */
  question_detected?: boolean;
}

type Timer = ReturnType<typeof setInterval>;

let heartbeatTimer: Timer | null = null;
let keyCheckTimer: Timer | null = null;
let flushTimer: Timer | null = null;
let recoveryTimer: Timer | null = null;
let recoveryAttempt = 0;
let heartbeatFailures = 0;
let queue: TranscriptMessage[] = [];
const sendsInFlight = new Set<Promise<boolean>>();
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
  recoveryTimer = clear(recoveryTimer);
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

export async function startSession(): Promise<boolean> {
  const s = store();
  s.setSessionStatus('starting');
  try {
    const res = await apiPost('/api/session-start', {
      mode: s.sessionType,
      company: s.company,
      job_description: s.jobDesc,
      resume_content: s.selectedResume?.content ?? '',
      extra_instructions: s.instructions,
      language: s.language,
      client_instance_id: s.clientInstanceId,
      app_version: APP_VERSION,
    });
    if (!res.ok) {
      const body = (await res.json().catch(() => ({ error: { message: 'Session start failed' } }))) as {
        error?: { message?: string };
      } | null;
      console.error('[lifecycle] Session start failed:', body);
      store().setSessionStatus('error');
      store().setSessionWarning(body?.error?.message || 'Failed to start session');
      return false;
    }
    const data = (await res.json()) as StartBody;
    const sessionToken = data.session_token ?? null;
    sessionStore.setState({
      appSessionId: data.session_id,
      deepgramTempKey: data.deepgram_temp_key,
      deepgramKeyExpiresAt: data.deepgram_key_expires_at,
      hardEndAt: data.hard_end_at,
      paidUntil: data.paid_until,
      sessionToken,
      toneProfile: data.tone_profile ?? null,
      sessionStatus: 'active',
    });
    setSessionToken(sessionToken);
    queue = [];
    startTimers();
    console.log('[lifecycle] Session started:', data.session_id);
    return true;
  } catch (err) {
    console.error('[lifecycle] Session start error:', err);
    store().setSessionStatus('error');
    return false;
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
  if (!store().appSessionId) {
    // The runtime session was reset elsewhere (sign-out, lost credentials): nothing to keep alive.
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

/** The backend did not answer twice in a row: try it every 5 s, three times at most. */
function enterRecovery(): void {
  heartbeatTimer = clear(heartbeatTimer);
  heartbeatFailures = 0;
  store().setSessionStatus('reconnecting');
  stopRecovery();
  recoveryTimer = setInterval(() => void recoveryAttemptOnce(), RECOVERY_INTERVAL_MS);
}

async function recoveryAttemptOnce(): Promise<void> {
  if (store().sessionStatus !== 'reconnecting') {
    stopRecovery();
    return;
  }
  const n = ++recoveryAttempt;
  console.log(`[recovery] Reconnect attempt ${n}/${RECOVERY_ATTEMPTS}`);
  let res: Response | null = null;
  try {
    res = await apiPost('/api/session-heartbeat', {});
  } catch {
    res = null;
  }
  if (store().sessionStatus !== 'reconnecting') return;
  if (res?.ok) {
    console.log('[recovery] Reconnected successfully');
    stopRecovery();
    store().setSessionStatus('active');
    heartbeatTimer = setInterval(() => void heartbeat(), HEARTBEAT_INTERVAL_MS);
    await applyHeartbeat(res);
    return;
  }
  console.log(`[recovery] Attempt ${n} failed`);
  if (n >= RECOVERY_ATTEMPTS) {
    stopRecovery();
    store().setSessionStatus('error');
    store().setSessionWarning(CONNECTION_LOST_WARNING);
  }
}

function checkKey(): void {
  const { sessionStatus, deepgramKeyExpiresAt } = store();
  if (sessionStatus !== 'active' || !deepgramKeyExpiresAt) return;
  if (Date.parse(deepgramKeyExpiresAt) - Date.now() <= KEY_REFRESH_THRESHOLD_MS) {
    console.log('[lifecycle] Deepgram key expiring soon, refreshing...');
    void refreshDeepgramKey();
  }
}

/**
 * Asks the backend for a new recognition key, five attempts with back-off. Stops early when the
 * session it was started for has ended, so that no key is stored after the end.
 */
export async function refreshDeepgramKey(): Promise<boolean> {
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
  if (!store().appSessionId) return;
  queue.push(message);
  if (queue.length >= BATCH_SIZE_TRIGGER) void sendQueued();
}

/** Messages waiting for the next send (for the live view's figures and for tests). */
export function queuedMessageCount(): number {
  return queue.length;
}

/** Sends the whole queue as one batch; a failed batch goes back in front. True when stored. */
function sendQueued(): Promise<boolean> {
  const sessionId = store().appSessionId;
  if (queue.length === 0 || !sessionId) return Promise.resolve(true);
  const batch = queue;
  queue = [];
  const send = (async () => {
    try {
      const res = await apiPost('/api/store-messages', { session_id: sessionId, messages: batch });
      if (res.ok) return true;
      console.error('[lifecycle] Failed to store transcript batch:', res.status);
    } catch (err) {
      console.error('[lifecycle] Transcript batch send failed:', err);
    }
    queue = [...batch, ...queue];
    return false;
  })();
  sendsInFlight.add(send);
  void send.finally(() => sendsInFlight.delete(send));
  return send;
}

/** The last send of a session: waits for sends in flight, then retries with back-off. */
async function finalFlush(): Promise<void> {
  await Promise.all([...sendsInFlight]);
  for (let k = 0; k < FINAL_FLUSH_ATTEMPTS; k++) {
    if (queue.length === 0) return;
    if ((await sendQueued()) && queue.length === 0) return;
    if (k < FINAL_FLUSH_ATTEMPTS - 1) await sleep(backoffDelay(k));
  }
  if (queue.length > 0) {
    console.error(`[lifecycle] Could not store ${queue.length} transcript messages; they are lost`);
  }
}

/** Ends the running session (nothing without a session id); completes when it is closed here. */
export function endSession(reason: EndReason = 'user_ended'): Promise<void> {
  if (ending) return ending;
  const sessionId = store().appSessionId;
  if (!sessionId) return Promise.resolve();
  ending = (async () => {
    try {
      store().setSessionStatus('ending');
      stopTimers();
      await finalFlush();
      try {
        await apiPost('/api/session-end', { session_id: sessionId, end_reason: reason });
      } catch (err) {
        console.error('[lifecycle] Session end call failed:', err);
      }
    } finally {
      queue = [];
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
 * Stops every timer and forgets the queued messages without telling the backend (sign-out, lost
 * credentials; tests start each case from here). Dropped messages are logged with their count.
 */
export function resetLifecycle(): void {
  stopTimers();
  if (queue.length > 0) console.warn(`[lifecycle] Dropping ${queue.length} queued transcript messages`);
  queue = [];
  heartbeatFailures = 0;
  sendsInFlight.clear();
  ending = null;
}
