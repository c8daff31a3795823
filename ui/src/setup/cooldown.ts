// The free-session cooldown: 15 minutes from the end of the last free session.
import { useEffect, useState } from 'react';
import { useSessionStore } from '../stores/sessionStore';

export const FREE_COOLDOWN_MS = 900_000;
export const COUNTDOWN_REFRESH_MS = 1_000;

export function remainingCooldown(lastFreeSessionEnd: string | null, now: number): number {
  if (!lastFreeSessionEnd) return 0;
  const ended = Date.parse(lastFreeSessionEnd);
  if (Number.isNaN(ended)) return 0;
  return Math.max(0, FREE_COOLDOWN_MS - (now - ended));
}

/** Remaining milliseconds rounded up to whole seconds, as m:ss. */
export function formatCooldown(ms: number): string {
  const seconds = Math.ceil(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** Remaining cooldown, recomputed every second while a free session's end is known. */
export function useFreeCooldown(): number {
  const lastFreeSessionEnd = useSessionStore((s) => s.lastFreeSessionEnd);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!lastFreeSessionEnd) return;
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_REFRESH_MS);
    return () => clearInterval(timer);
  }, [lastFreeSessionEnd]);
  return remainingCooldown(lastFreeSessionEnd, now);
}
