// What the end of a session could not send: its last questions and answers and, when the backend
// could not be told, the end itself. Kept in the page's storage per account (never handed to
// another account) and sent with the user's own credentials at the account's next start, while
// the backend still takes them. No credential is stored here.
import { apiPost } from '../api/client';
import type { EndReason, TranscriptMessage } from './sessionLifecycle';

export interface UnsentSession {
  session_id: string;
  messages: TranscriptMessage[];
  /** The end the backend has not heard of yet, or null. */
  end_reason: EndReason | null;
}

const KEY_PREFIX = 'talvora.unsent.';

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(account: string): UnsentSession[] {
  try {
    const raw = storage()?.getItem(KEY_PREFIX + account);
    const parsed: unknown = raw ? JSON.parse(raw) : [];
    return Array.isArray(parsed) ? (parsed as UnsentSession[]) : [];
  } catch {
    return [];
  }
}

function write(account: string, sessions: UnsentSession[]): void {
  try {
    if (sessions.length === 0) storage()?.removeItem(KEY_PREFIX + account);
    else storage()?.setItem(KEY_PREFIX + account, JSON.stringify(sessions));
  } catch (err) {
    console.error('[lifecycle] Could not keep the unsent messages:', err);
  }
}

/** Adds to what is kept for `account` (messages after those kept before for that session). */
export function keepUnsent(account: string, unsent: UnsentSession): void {
  if (unsent.messages.length === 0 && unsent.end_reason === null) return;
  const kept = read(account);
  const earlier = kept.find((k) => k.session_id === unsent.session_id);
  if (earlier) {
    earlier.messages.push(...unsent.messages);
    earlier.end_reason = earlier.end_reason ?? unsent.end_reason;
  } else kept.push(unsent);
  write(account, kept);
  console.warn(`[lifecycle] Kept ${unsent.messages.length} unsent messages of session ${unsent.session_id} for the next start`);
}

/** What is kept for `account` (tests, and the figures of the setup view). */
export function keptUnsent(account: string): UnsentSession[] {
  return read(account);
}

/** A request the backend answered: done, or refused for good (the session is too old). */
const settled = (res: Response) => res.ok || (res.status >= 400 && res.status < 500 && res.status !== 408 && res.status !== 429);

/**
 * Sends what is kept for `account` with the user's credentials; what the backend stored or
 * refused for good is forgotten, the rest stays for the next time.
 */
export async function sendUnsent(account: string): Promise<void> {
  const kept = read(account);
  if (kept.length === 0) return;
  const left: UnsentSession[] = [];
  for (const session of kept) {
    const rest: UnsentSession = { ...session };
    try {
      if (rest.messages.length > 0) {
        const res = await apiPost(
          '/api/store-messages',
          { session_id: rest.session_id, messages: rest.messages },
          undefined,
          { sessionToken: null },
        );
        if (settled(res)) {
          if (!res.ok) console.warn(`[lifecycle] The server no longer takes the messages of session ${rest.session_id}`);
          rest.messages = [];
        }
      }
      if (rest.end_reason !== null) {
        const res = await apiPost(
          '/api/session-end',
          { session_id: rest.session_id, end_reason: rest.end_reason },
          undefined,
          { sessionToken: null },
        );
        if (settled(res)) rest.end_reason = null;
      }
    } catch (err) {
      console.error('[lifecycle] Sending kept messages failed:', err);
    }
    if (rest.messages.length > 0 || rest.end_reason !== null) left.push(rest);
  }
  // Sessions kept while this ran are kept too.
  const added = read(account).filter((k) => !kept.some((o) => o.session_id === k.session_id));
  write(account, [...left, ...added]);
}
