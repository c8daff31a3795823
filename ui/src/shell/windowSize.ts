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

export function windowSizeFor(view: View, step: Step, isMinimized: boolean): Size {
  if (isMinimized) return MINIMIZED_SIZE;
  if (view === 'session') return WINDOW_SIZES.session_full;
  return WINDOW_SIZES[`setup_${step}`];
}

async function setMinSize(size: Size): Promise<void> {
  try {
    await invoke('set_min_size', { width: size.width, height: size.height });
  } catch (err) {
    console.warn('Failed to set window minimum size:', err);
  }
}

/**
 * Asks for the window size of a state. Entering the bubble lowers the minimum size first;
 * leaving it restores the minimum after the window has its new size.
 */
export async function applyWindowSize(size: Size, transition: 'minimize' | 'restore' | null): Promise<void> {
  if (transition === 'minimize') await setMinSize(MINIMIZED_SIZE);
  try {
    await invoke('set_window_size', { width: size.width, height: size.height });
    forceTransparentBackground();
  } catch (err) {
    console.warn('Failed to set window size:', err);
  }
  if (transition === 'restore') await setMinSize(NORMAL_MIN_SIZE);
}
