import { invoke } from '../bridge';
import type { Step, View } from '../stores/types';
import { forceTransparentBackground } from './transparency';

export interface Size {
  width: number;
  height: number;
}

export const WINDOW_SIZES = {
  setup_type: { width: 440, height: 360 },
  setup_details: { width: 440, height: 580 },
  setup_settings: { width: 440, height: 580 },
  setup_past_sessions: { width: 440, height: 500 },
  session_full: { width: 620, height: 520 },
} as const satisfies Record<string, Size>;

export const MINIMIZED_SIZE: Size = { width: 64, height: 64 };
/** The window's configured minimum, restored when the bubble opens up again. */
export const NORMAL_MIN_SIZE: Size = { width: 440, height: 360 };
/** The smallest live view the resize handles can reach. */
export const LIVE_MIN_SIZE: Size = { width: 440, height: 300 };

export function windowSizeFor(view: View, step: Step, isMinimized: boolean): Size {
  if (isMinimized) return MINIMIZED_SIZE;
  if (view === 'session') return WINDOW_SIZES.session_full;
  return WINDOW_SIZES[`setup_${step}`];
}

/** The window's minimum size in a state: the bubble, the live view or the setup. */
export function minSizeFor(view: View, isMinimized: boolean): Size {
  if (isMinimized) return MINIMIZED_SIZE;
  return view === 'session' ? LIVE_MIN_SIZE : NORMAL_MIN_SIZE;
}

async function setMinSize(size: Size): Promise<void> {
  try {
    await invoke('set_min_size', { width: size.width, height: size.height });
  } catch (err) {
    console.warn('Failed to set window minimum size:', err);
  }
}

/**
 * Asks for the window size of a state with its minimum. A lower minimum is set before the size
 * (so the window may shrink), a higher one after it; an unchanged one is not sent again.
 */
export async function applyWindowSize(size: Size, min: Size, previousMin: Size): Promise<void> {
  const changed = min.width !== previousMin.width || min.height !== previousMin.height;
  const lowering = min.width <= previousMin.width && min.height <= previousMin.height;
  if (changed && lowering) await setMinSize(min);
  try {
    await invoke('set_window_size', { width: size.width, height: size.height });
    forceTransparentBackground();
  } catch (err) {
    console.warn('Failed to set window size:', err);
  }
  if (changed && !lowering) await setMinSize(min);
}
