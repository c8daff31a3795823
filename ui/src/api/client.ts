// Client of the service's backend: credentials on every request, one retry of a 401 when the
// user's token has changed meanwhile, a time limit on every request, and streamed plain-text
// answers.
import { settings } from '../config';

export type TokenProvider = () => Promise<string | null>;

let sessionTokenSlot: string | null = null;
let tokenProvider: TokenProvider | null = null;

/** While set, every request identifies the running session instead of the user. */
export function setSessionToken(token: string | null | undefined): void {
  sessionTokenSlot = token ? token : null;
}

export function getSessionToken(): string | null {
  return sessionTokenSlot;
}

export function setTokenProvider(provider: TokenProvider | null): void {
  tokenProvider = provider;
}

/** How long a request may take until the response's headers arrive. */
export const REQUEST_TIMEOUT_MS = 30_000;

/** The error of a request that got no response in time. */
export class RequestTimeoutError extends Error {
  constructor(url: string, ms: number) {
    super(`No answer from ${new URL(url, 'http://localhost').host} within ${Math.round(ms / 1000)} s`);
    this.name = 'RequestTimeoutError';
  }
}

/**
 * fetch() that gives up when no response has arrived after `timeoutMs`, rejecting with a
 * RequestTimeoutError. An abort by the caller's own signal stays an abort.
 */
export async function fetchWithTimeout(
  url: string,
  init: RequestInit = {},
  timeoutMs: number = REQUEST_TIMEOUT_MS,
): Promise<Response> {
  const controller = new AbortController();
  const outer = init.signal;
  const forward = () => controller.abort(outer?.reason);
  if (outer?.aborted) forward();
  else outer?.addEventListener('abort', forward, { once: true });
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } catch (err) {
    if (timedOut) throw new RequestTimeoutError(url, timeoutMs);
    throw err;
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener('abort', forward);
  }
}

/** How one request is sent, where it differs from the usual. */
export interface RequestControl {
  /** The time limit until the headers arrive (default REQUEST_TIMEOUT_MS). */
  timeoutMs?: number;
  /**
   * The session token to identify with instead of the slot's: a token, or null for the user's
   * own credentials.
   */
  sessionToken?: string | null;
}

export async function apiFetch(path: string, options: RequestInit = {}, control: RequestControl = {}): Promise<Response> {
  const headers = new Headers();
  if (!(typeof FormData !== 'undefined' && options.body instanceof FormData)) {
    headers.set('Content-Type', 'application/json');
  }
  new Headers(options.headers ?? undefined).forEach((value, name) => headers.set(name, value));

  const sessionToken = control.sessionToken !== undefined ? control.sessionToken : sessionTokenSlot;
  const provider = tokenProvider;
  const timeoutMs = control.timeoutMs ?? REQUEST_TIMEOUT_MS;
  let sentToken: string | null = null;
  if (sessionToken) {
    headers.set('x-session-token', sessionToken);
    headers.delete('Authorization');
  } else if (provider) {
    sentToken = await provider();
    if (sentToken) headers.set('Authorization', `Bearer ${sentToken}`);
  }

  const url = path.startsWith('http') ? path : settings.apiBaseUrl + path;
  const response = await fetchWithTimeout(url, { ...options, headers }, timeoutMs);

  if (response.status === 401 && !sessionToken && provider) {
    const fresh = await provider();
    if (fresh && fresh !== sentToken) {
      headers.set('Authorization', `Bearer ${fresh}`);
      return fetchWithTimeout(url, { ...options, headers }, timeoutMs);
    }
  }
  return response;
}

export function apiPost(path: string, body: unknown, signal?: AbortSignal, control?: RequestControl): Promise<Response> {
  return apiFetch(path, { method: 'POST', body: JSON.stringify(body), signal }, control);
}

export function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

export function isAbort(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
}

/** How long a streamed body may go without a byte before it counts as stalled. */
export const STREAM_IDLE_MS = 20_000;

/** The error of a streamed body that stopped arriving. */
export class StreamIdleError extends Error {
  constructor(ms: number) {
    super(`The server stopped sending the answer (nothing for ${Math.round(ms / 1000)} s)`);
    this.name = 'StreamIdleError';
  }
}

/**
 * Reads a streamed plain-text answer. `onText` receives the whole text so far after every
 * chunk; the final text is returned. A failure status rejects with the body's text ("Server
 * returned {status}" when it is empty), after handing status and text to `onFailure`. A body
 * that sends nothing for `idleMs` rejects with a StreamIdleError; an abort of `signal` rejects
 * at once with an AbortError. Either way the body is cancelled.
 */
export async function readStreamedText(
  response: Response,
  onText: (text: string) => void,
  signal?: AbortSignal,
  onFailure?: (status: number, text: string) => void,
  idleMs: number = STREAM_IDLE_MS,
): Promise<string> {
  if (!response.ok) {
    const text = await response.text().catch(() => '');
    onFailure?.(response.status, text);
    throw new Error(text || `Server returned ${response.status}`);
  }
  if (!response.body) return '';
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let text = '';
  let interrupt: (err: unknown) => void = () => undefined;
  const interrupted = new Promise<never>((_, reject) => {
    interrupt = reject;
  });
  interrupted.catch(() => undefined);
  const onAbort = () => interrupt(abortError());
  signal?.addEventListener('abort', onAbort, { once: true });
  let idle: ReturnType<typeof setTimeout> | null = null;
  const armIdle = () => {
    if (idle !== null) clearTimeout(idle);
    idle = setTimeout(() => interrupt(new StreamIdleError(idleMs)), idleMs);
  };
  try {
    for (;;) {
      if (signal?.aborted) throw abortError();
      armIdle();
      const { done, value } = await Promise.race([reader.read(), interrupted]);
      if (done) break;
      if (signal?.aborted) throw abortError();
      text += decoder.decode(value, { stream: true });
      onText(text);
    }
  } catch (err) {
    void reader.cancel().catch(() => undefined);
    throw err;
  } finally {
    if (idle !== null) clearTimeout(idle);
    signal?.removeEventListener('abort', onAbort);
  }
  const tail = decoder.decode();
  if (tail) {
    text += tail;
    onText(text);
  }
  return text;
}
