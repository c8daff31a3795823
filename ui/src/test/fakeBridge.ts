// A stand-in for the application's bridge object, recording every command.
import { vi } from 'vitest';
import type { TalvoraBridge } from '../bridge';

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  handlers: Record<string, Handler>;
  tokens: { access_token: string; refresh_token: string } | null;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): (Record<string, unknown> | undefined)[];
}

export function installFakeBridge(overrides: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeBridge = {
    calls: [],
    tokens: null,
    handlers: {
      set_window_size: () => null,
      set_min_size: () => null,
      check_screen_permission: () => 'granted',
      global_shortcut_route: () => 'key-grabs',
      take_pending_deep_link: () => null,
      get_auth_tokens: () => fake.tokens,
      save_auth_tokens: (args) => {
        fake.tokens = { access_token: String(args?.accessToken), refresh_token: String(args?.refreshToken) };
        return null;
      },
      clear_auth_tokens: () => {
        fake.tokens = null;
        return null;
      },
      'plugin:updater|check': () => null,
      'plugin:window|start_dragging': () => null,
      'plugin:shell|open': () => null,
      quit_app: () => null,
      open_permission_settings: () => null,
      ...overrides,
    },
    emit(event, payload) {
      listeners.get(event)?.forEach((h) => h(payload));
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  const bridge: TalvoraBridge = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      if (!handler) throw `unknown command ${cmd}`;
      return handler(args);
    }),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return async () => {
        set.delete(handler);
      };
    }),
  };
  window.__TALVORA__ = bridge;
  return fake;
}

function b64url(text: string): string {
  return Buffer.from(text, 'utf-8').toString('base64url');
}

/** An unsigned JWT-shaped token with the given payload (the page never checks signatures). */
export function makeJwt(payload: Record<string, unknown>): string {
  return `${b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${b64url(JSON.stringify(payload))}.c2ln`;
}

export const ISSUER = 'http://127.0.0.1:8789/auth/v1';

export function tokenExpiringIn(seconds: number, extra: Record<string, unknown> = {}): string {
  return makeJwt({
    sub: 'user-1',
    email: 'ada@talvora.test',
    iss: ISSUER,
    exp: Math.floor(Date.now() / 1000) + seconds,
    user_metadata: { full_name: 'Ada Lovelace' },
    ...extra,
  });
}

export function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/** Every console line written during a test, joined, for checks on what was logged. */
export function captureConsole() {
  const spies = (['log', 'warn', 'error'] as const).map((level) => vi.spyOn(console, level).mockImplementation(() => undefined));
  const lines = () =>
    spies.flatMap((spy) =>
      spy.mock.calls.map((args) => args.map((a) => (typeof a === 'string' ? a : a instanceof Error ? a.message : JSON.stringify(a))).join(' ')),
    );
  return { lines, has: (text: string) => lines().some((l) => l.includes(text)) };
}
