// What every contract case shares: where the backend is, the desktop bridge's stand-in (the
// stored token pair the page's credential code reads), a record of what the page sent, and
// plain requests for the cases that must send what the page never would.
import { createHmac } from 'node:crypto';
import { settings } from '../../../ui/src/config';
import type { TalvoraBridge } from '../../../ui/src/bridge';

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the suite through run.py)`);
  return value.replace(/\/+$/, '');
}

export const env = {
  apiUrl: required('CONTRACT_API_URL'),
  authUrl: required('CONTRACT_AUTH_URL'),
  anonKey: process.env.CONTRACT_ANON_KEY || 'dev-anon-key',
  adapter: process.env.CONTRACT_ADAPTER || 'standins',
  /** A body larger than any route of the backend takes. */
  overlongBytes: Number(process.env.CONTRACT_OVERLONG_BYTES || 20 * 1024 * 1024),
};

/** Points the page's settings at the backend under test. */
export function configurePage(): void {
  Object.assign(settings, { apiBaseUrl: env.apiUrl, supabaseUrl: env.authUrl, anonKey: env.anonKey });
}

// --- the bridge's stand-in: the executable's credential store and nothing else --------------

interface Pair {
  access_token: string;
  refresh_token: string;
}

export const bridge = {
  tokens: null as Pair | null,
};

export function installBridge(): void {
  const b: TalvoraBridge = {
    invoke: async (cmd, args) => {
      switch (cmd) {
        case 'get_auth_tokens':
          return bridge.tokens;
        case 'save_auth_tokens':
          bridge.tokens = { access_token: String(args?.accessToken), refresh_token: String(args?.refreshToken) };
          return null;
        case 'clear_auth_tokens':
          bridge.tokens = null;
          return null;
        default:
          throw `the contract suite's bridge has no command ${cmd}`;
      }
    },
    listen: async () => async () => undefined,
  };
  (globalThis as unknown as { window: Window }).window.__TALVORA__ = b;
}

/** The page is signed in with this pair (the bridge hands it to the page's credential code). */
export function signIn(account: { accessToken: string; refreshToken: string }): void {
  bridge.tokens = { access_token: account.accessToken, refresh_token: account.refreshToken };
}

// --- what the page sent ----------------------------------------------------------------------

export interface SentRequest {
  url: string;
  method: string;
  headers: Headers;
}

/** Every request made through the global fetch since the case began, in order. */
export const sent: SentRequest[] = [];

export function recordFetches(): void {
  const real = globalThis.fetch;
  globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    sent.push({ url, method: init?.method ?? 'GET', headers: new Headers(init?.headers) });
    return real(input, init);
  };
}

// --- plain requests --------------------------------------------------------------------------

export type Credential = { bearer: string } | { session: string } | null;

/** Headers for one credential. */
export function credentialHeaders(who: Credential): Record<string, string> {
  if (!who) return {};
  return 'bearer' in who ? { Authorization: `Bearer ${who.bearer}` } : { 'x-session-token': who.session };
}

/** A request to the backend with exactly these credentials and this body (text as is). */
export function call(
  path: string,
  who: Credential,
  body?: BodyInit,
  headers: Record<string, string> = {},
): Promise<Response> {
  return fetch(env.apiUrl + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...credentialHeaders(who), ...headers },
    body,
  });
}

/** `call` with a JSON body. */
export function post(path: string, who: Credential, body: unknown): Promise<Response> {
  return call(path, who, JSON.stringify(body));
}

/** The JSON object of a success answer; fails the case with the status and body otherwise. */
export async function okJson<T = Record<string, unknown>>(res: Response | Promise<Response>): Promise<T> {
  const r = await res;
  const text = await r.text();
  if (!r.ok) throw new Error(`${r.url}: ${r.status} ${text.slice(0, 300)}`);
  return JSON.parse(text) as T;
}

// --- what the page reads: the type of each field --------------------------------------------

export type FieldType = 'string' | 'number' | 'boolean' | 'iso' | 'iso|null' | 'string|null' | 'object' | 'array';

function isIso(v: unknown): boolean {
  return typeof v === 'string' && /^\d{4}-\d{2}-\d{2}T/.test(v) && !Number.isNaN(Date.parse(v));
}

const checks: Record<FieldType, (v: unknown) => boolean> = {
  string: (v) => typeof v === 'string',
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  boolean: (v) => typeof v === 'boolean',
  iso: isIso,
  'iso|null': (v) => v === null || isIso(v),
  'string|null': (v) => v === null || typeof v === 'string',
  object: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
  array: (v) => Array.isArray(v),
};

/** The fields whose value is not of the type the page reads them as ([] when all are). */
export function wrongFields(value: unknown, shape: Record<string, FieldType>): string[] {
  const obj = (value ?? {}) as Record<string, unknown>;
  return Object.entries(shape)
    .filter(([key, type]) => !checks[type](obj[key]))
    .map(([key, type]) => `${key}: expected ${type}, got ${JSON.stringify(obj[key])}`);
}

// --- tokens ------------------------------------------------------------------------------------

export const b64url = (data: Buffer | string) => Buffer.from(data).toString('base64url');

/** A JWT of `claims` signed HS256 with `secret`. */
export function hs256(secret: string, claims: Record<string, unknown>, header: Record<string, unknown> = { alg: 'HS256', typ: 'JWT' }): string {
  const head = b64url(JSON.stringify(header));
  const body = b64url(JSON.stringify(claims));
  const mac = createHmac('sha256', secret).update(`${head}.${body}`).digest();
  return `${head}.${body}.${b64url(mac)}`;
}
