// What several groups of cases do the page's way: start a session, and read a streamed answer.
import { readFileSync } from 'node:fs';
import { apiPost, readStreamedText, setSessionToken } from '../../../ui/src/api/client';
import { resetLifecycle, startSession } from '../../../ui/src/lifecycle/sessionLifecycle';
import { sessionStore } from '../../../ui/src/stores/sessionStore';
import type { SessionType } from '../../../ui/src/stores/types';
import type { Account } from './accounts';
import { call, okJson, signIn, type Credential } from './harness';

export interface Started {
  id: string;
  token: string;
}

/** Starts a session of `account` through the page's lifecycle, then lets go of it (no timers). */
export async function startWithPage(account: Account, mode: SessionType = 'full', company = 'Northwind Robotics'): Promise<Started> {
  signIn(account);
  sessionStore.setState({ sessionType: mode, company, jobDesc: 'Platform engineer', language: 'en' });
  const ok = await startSession();
  const s = sessionStore.getState();
  if (!ok || !s.appSessionId || !s.sessionToken) throw new Error(`the session did not start: ${s.sessionWarning}`);
  const started = { id: s.appSessionId, token: s.sessionToken };
  resetLifecycle();
  setSessionToken(null);
  s.resetRuntimeSession();
  return started;
}

/** A session-start body as the page sends it. */
export function startBody(mode: SessionType = 'full', company = 'Northwind Robotics'): Record<string, string> {
  return {
    mode,
    company,
    job_description: 'Platform engineer',
    resume_content: 'Zoë Ångström, platform engineer',
    extra_instructions: '',
    language: 'en',
    client_instance_id: 'contract-suite',
    app_version: '2.2.0',
  };
}

/** What the page has of an account without a session: balance and the list of past sessions. */
export async function publicView(account: Account): Promise<unknown> {
  const who: Credential = { bearer: account.accessToken };
  const [credits, list] = await Promise.all([
    okJson(call('/api/credits', who)),
    okJson<{ sessions: Record<string, unknown>[] }>(call('/api/sessions', who)),
  ]);
  // The running session's duration grows by itself.
  const sessions = list.sessions.map(({ duration_seconds: _, ...rest }) => rest);
  return { credits, sessions };
}

/** The screenshot fixture as the page sends it (base64 JPEG). */
export const screenshot = readFileSync(new URL('./fixtures/screen.jpg', import.meta.url)).toString('base64');

export interface Streamed {
  status: number;
  contentType: string | null;
  /** The whole text after every chunk, as the page's reader handed it out. */
  updates: string[];
  /** What the page's reader returned. */
  text: string;
  /** The same body decoded at once. */
  whole: string;
  /** The body's chunks as they arrived. */
  chunks: Uint8Array[];
}

async function chunksOf(res: Response): Promise<Uint8Array[]> {
  const chunks: Uint8Array[] = [];
  const reader = res.body?.getReader();
  for (;;) {
    const next = await reader?.read();
    if (!next || next.done) return chunks;
    chunks.push(next.value);
  }
}

/** Posts `body` the page's way and reads the answer with the page's reader. */
export async function readStream(path: string, body: unknown): Promise<Streamed> {
  const res = await apiPost(path, body);
  const copy = res.clone();
  const updates: string[] = [];
  const [text, chunks] = await Promise.all([readStreamedText(res, (t) => updates.push(t)), chunksOf(copy)]);
  return {
    status: res.status,
    contentType: res.headers.get('content-type'),
    updates,
    text,
    whole: new TextDecoder('utf-8').decode(Buffer.concat(chunks)),
    chunks,
  };
}
