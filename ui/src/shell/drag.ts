import type { PointerEvent as ReactPointerEvent } from 'react';
import { invoke } from '../bridge';

const SETUP_EXCLUDED = 'button, a, input, [data-no-drag]';
const TOOLBAR_EXCLUDED = 'button, input, [data-no-drag]';

/** Starts a native window drag from a press on a drag handle, unless it hit a control. */
export function startWindowDrag(event: ReactPointerEvent, kind: 'header' | 'toolbar' = 'header'): void {
  const target = event.target as Element | null;
  if (target?.closest(kind === 'header' ? SETUP_EXCLUDED : TOOLBAR_EXCLUDED)) return;
  event.preventDefault();
  invoke('plugin:window|start_dragging').catch((err: unknown) => {
    if (kind === 'header') console.warn('Failed to start window drag:', err);
  });
}
