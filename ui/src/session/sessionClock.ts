// The live session's clock and limits. The clock is derived from the monotonic time elapsed since
// the session started: the one-second tick only redraws and checks the limits, so a hidden window
// (whose timers the web view throttles) neither slows the clock nor skips a charge.

export const FREE_SESSION_SECONDS = 600;
export const FULL_SESSION_CAP_SECONDS = 14_400;
export const BILLING_BLOCK_SECONDS = 1_800;
export const GRACE_SECONDS = 120;
export const TICK_MS = 1_000;
/** A free session is told this long before its end. */
export const FREE_WARNING_SECONDS = 480;

export const FREE_WARNING_NOTICE = '2 minutes left';

const pad = (n: number) => String(n).padStart(2, '0');

/** 1:05:09 with at least an hour, else 5:09 or 0:07. */
export function formatTimer(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(sec)}` : `${m}:${pad(sec)}`;
}

export const outOfCreditsNotice = (secondsLeft: number) =>
  `Out of credits: the session ends in ${formatTimer(secondsLeft)}`;

/** What the limits ask for at one tick. */
export interface LimitActions {
  charge: () => number | null; // charges one credit; the balance left, or null when none was there
  notify: (message: string) => void;
  end: () => void;
}

/**
 * Billing and limits of one session. `check(t)` is called after every tick with the elapsed
 * seconds; blocks that began while the tick was held back are charged all the same.
 */
export class SessionLimits {
  private lastBilledBlock = 0;
  private unpaidSince: number | null = null;
  private warned = false;
  private ended = false;

  constructor(
    private readonly type: 'free' | 'full',
    private readonly actions: LimitActions,
  ) {}

  check(t: number): void {
    if (this.ended) return;
    if (this.type === 'free') {
      if (t >= FREE_SESSION_SECONDS) return this.end();
      if (t >= FREE_WARNING_SECONDS && !this.warned) {
        this.warned = true;
        this.actions.notify(FREE_WARNING_NOTICE);
      }
      return;
    }
    if (t >= FULL_SESSION_CAP_SECONDS) return this.end();
    const block = Math.floor(t / BILLING_BLOCK_SECONDS) + 1;
    while (block > this.lastBilledBlock) {
      this.lastBilledBlock += 1;
      const blockStart = (this.lastBilledBlock - 1) * BILLING_BLOCK_SECONDS;
      const left = this.unpaidSince === null ? this.actions.charge() : null;
      if (left === null) {
        if (this.unpaidSince === null) {
          this.unpaidSince = blockStart;
          this.notifyEnd(t, blockStart + GRACE_SECONDS);
        }
      } else if (left === 0) {
        // The last credit pays this block; the next block start will find none.
        this.notifyEnd(t, blockStart + BILLING_BLOCK_SECONDS + GRACE_SECONDS);
      }
    }
    if (this.unpaidSince !== null && t - this.unpaidSince >= GRACE_SECONDS) this.end();
  }

  private notifyEnd(t: number, endsAt: number): void {
    const end = Math.min(endsAt, FULL_SESSION_CAP_SECONDS);
    if (end > t) this.actions.notify(outOfCreditsNotice(end - t));
  }

  private end(): void {
    this.ended = true;
    this.actions.end();
  }
}

/** Seconds elapsed on the monotonic clock since `start` (milliseconds of performance.now()). */
export function elapsedSeconds(start: number): number {
  return Math.max(0, Math.floor((performance.now() - start) / 1000));
}
