// The page's side of the credential store, and the provider of valid access tokens.
// No log line here ever carries a token: messages say only whether one is present.
import { fetchWithTimeout } from '../api/client';
import { errorText, invoke } from '../bridge';
import { settings } from '../config';

export interface StoredTokens {
  access_token: string;
  refresh_token: string;
}

export interface TokenPayload {
  sub?: unknown;
  email?: unknown;
  exp?: unknown;
  iss?: unknown;
  user_metadata?: Record<string, unknown>;
  [claim: string]: unknown;
}

export interface AuthUser {
  id: string;
  email?: string;
  name?: string;
  user_metadata?: Record<string, unknown>;
}

export const EXPIRY_MARGIN_MS = 60_000;

// Writes of the stored pair reach the executable one after the other, in the order they were
// asked for: a sign-out after a save is never overtaken by it.
let writes: Promise<unknown> = Promise.resolve();
function queuedWrite<T>(write: () => Promise<T>): Promise<T> {
  const next = writes.then(write, write);
  writes = next.catch(() => undefined);
  return next;
}

let generation = 0;

/** The current sign-in generation; sign-ins and sign-outs each start a new one. */
export function authGeneration(): number {
  return generation;
}

/**
 * Starts a new sign-in generation, before a sign-in, a sign-out or the loss of the credentials
 * takes effect. Work begun under an older generation (a token refresh, an account poll) then
 * stores nothing.
 */
export function startAuthGeneration(): void {
  generation += 1;
}

export function saveAuthTokens(accessToken: string, refreshToken: string): Promise<void> {
  return queuedWrite(() => invoke<void>('save_auth_tokens', { accessToken, refreshToken }));
}

/**
 * Clears the stored pair at a sign-out. A new generation starts first, so that work begun under
 * the old sign-in (a token refresh, an account poll) stores nothing afterwards. A failure is only
 * logged, after `failureLog`: signing out locally still happens, the user asked for it.
 */
export async function clearTokensAtSignOut(failureLog: string): Promise<void> {
  startAuthGeneration();
  try {
    await clearAuthTokens();
  } catch (err) {
    console.error(failureLog, errorText(err));
  }
}

export async function getAuthTokens(): Promise<StoredTokens | null> {
  return (await invoke<StoredTokens | null>('get_auth_tokens')) ?? null;
}

export function clearAuthTokens(): Promise<void> {
  return queuedWrite(() => invoke<void>('clear_auth_tokens'));
}

export async function takePendingDeepLink(): Promise<string | null> {
  return (await invoke<string | null>('take_pending_deep_link')) ?? null;
}

let invalidationCallback: (() => void) | null = null;

/** Registers the one callback run when the stored credentials become unusable. */
export function onAuthInvalidated(callback: (() => void) | null): void {
  invalidationCallback = callback;
}

function invalidate(): void {
  startAuthGeneration();
  invalidationCallback?.();
}

/** The JSON payload of a JWT (base64url, RFC 7519), or null when it cannot be read. */
export function decodeTokenPayload(token: string): TokenPayload | null {
  try {
    const part = token.split('.')[1];
    if (!part) return null;
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
    const binary = atob(padded);
    const bytes = Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return payload !== null && typeof payload === 'object' && !Array.isArray(payload)
      ? (payload as TokenPayload)
      : null;
  } catch {
    return null;
  }
}

export function isTokenExpiring(token: string, now: number = Date.now()): boolean {
  const payload = decodeTokenPayload(token);
  if (!payload || typeof payload.exp !== 'number') return true;
  return now >= payload.exp * 1000 - EXPIRY_MARGIN_MS;
}

export function userFromToken(token: string): AuthUser {
  const payload = decodeTokenPayload(token);
  if (!payload) return { id: 'unknown' };
  const meta = payload.user_metadata && typeof payload.user_metadata === 'object' ? payload.user_metadata : {};
  const str = (v: unknown) => (typeof v === 'string' && v ? v : undefined);
  return {
    id: String(payload.sub ?? 'unknown'),
    email: str(payload.email),
    name: str(meta.full_name) ?? str(meta.name),
    user_metadata: meta,
  };
}

export function displayName(user: AuthUser | null): string {
  if (!user) return '';
  if (user.name) return user.name;
  if (user.email) return user.email.split('@')[0] ?? '';
  return '';
}

/** The authentication service's URL without a trailing slash; "" when none is configured. */
function authServiceUrl(): string {
  return settings.supabaseUrl.trim().replace(/\/+$/, '');
}

function projectIssuer(): string | null {
  const url = authServiceUrl();
  return url ? `${url}/auth/v1` : null;
}

/** Whether the token was issued by the configured project; with none configured, any token is. */
export function belongsToProject(token: string): boolean {
  const issuer = projectIssuer();
  if (!issuer) return true;
  return decodeTokenPayload(token)?.iss === issuer;
}

let refreshInFlight: { generation: number; token: Promise<string | null> } | null = null;

/** Stores a refreshed pair unless the generation it was asked for has ended meanwhile. */
function storeRefreshed(started: number, access: string, refresh: string): Promise<boolean> {
  return queuedWrite(async () => {
    if (generation !== started) return false;
    await invoke<void>('save_auth_tokens', { accessToken: access, refreshToken: refresh });
    return true;
  });
}

async function refresh(): Promise<string | null> {
  const started = generation;
  const tokens = await getAuthTokens();
  if (!tokens?.refresh_token) return null;
  try {
    const base = authServiceUrl();
    if (!base) throw new Error('authentication service URL not configured');
    const res = await fetchWithTimeout(`${base}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: settings.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: tokens.refresh_token }),
    });
    if (generation !== started) {
      console.log('[auth] Token refresh ended after a sign-out or an account switch; discarded');
      return null;
    }
    if (!res.ok) {
      console.error('[auth] Token refresh failed:', res.status);
      if (res.status === 400 || res.status === 401) {
        await clearAuthTokens();
        invalidate();
      }
      return null;
    }
    const data = (await res.json()) as { access_token?: unknown; refresh_token?: unknown };
    if (typeof data.access_token !== 'string' || !data.access_token || typeof data.refresh_token !== 'string' || !data.refresh_token) {
      throw new Error('refresh answer without tokens');
    }
    if (!(await storeRefreshed(started, data.access_token, data.refresh_token))) {
      console.log('[auth] Token refresh ended after a sign-out or an account switch; discarded');
      return null;
    }
    console.log('[auth] Tokens refreshed successfully');
    return data.access_token;
  } catch (err) {
    console.error('[auth] Token refresh error:', err instanceof Error ? err.message : err);
    return null;
  }
}

/** A usable access token, refreshing it (once for all concurrent callers) when it expires soon. */
export async function getValidAccessToken(): Promise<string | null> {
  const tokens = await getAuthTokens();
  const access = tokens?.access_token;
  if (!access) return null;
  if (!belongsToProject(access)) {
    console.warn('[auth] Token from wrong Supabase project, clearing');
    await clearAuthTokens();
    invalidate();
    return null;
  }
  if (!isTokenExpiring(access)) return access;
  if (!refreshInFlight || refreshInFlight.generation !== generation) {
    const entry = { generation, token: refresh() };
    refreshInFlight = entry;
    void entry.token.finally(() => {
      if (refreshInFlight === entry) refreshInFlight = null;
    });
  }
  return refreshInFlight.token;
}
