// The one way the page talks to the executable: named commands and named events, through the
// bridge object that the application's web view defines before the page's scripts run.

export type Unlisten = () => Promise<void>;

export interface TalvoraBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TALVORA__?: TalvoraBridge;
  }
}

export function hasBridge(): boolean {
  return typeof window !== 'undefined' && window.__TALVORA__ != null;
}

function bridge(): TalvoraBridge {
  const b = window.__TALVORA__;
  if (!b) throw new Error('Talvora bridge unavailable');
  return b;
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return bridge().listen(event, (payload) => handler(payload as T));
}

/** Text of a failure: commands reject with their display text, other failures with errors. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
