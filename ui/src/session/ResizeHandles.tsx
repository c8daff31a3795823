// Eight invisible handles over the window's edges and corners that resize the frameless window.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { errorText, invoke } from '../bridge';
import { LIVE_MIN_SIZE } from '../shell/windowSize';
import { forceTransparentBackground } from '../shell/transparency';

export type Edge = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The window's bounds after the pointer moved (dx, dy) since a press on `edge`. */
export function resizedBounds(edge: Edge, start: Bounds, dx: number, dy: number, min = LIVE_MIN_SIZE): Bounds {
  const next = { ...start };
  if (edge.includes('e')) next.width = Math.max(min.width, start.width + dx);
  if (edge.includes('w')) {
    next.width = Math.max(min.width, start.width - dx);
    next.x = start.x + (start.width - next.width);
  }
  if (edge.includes('s')) next.height = Math.max(min.height, start.height + dy);
  if (edge.includes('n')) {
    next.height = Math.max(min.height, start.height - dy);
    next.y = start.y + (start.height - next.height);
  }
  return next;
}

const CURSORS: Record<Edge, string> = {
  n: 'ns-resize',
  s: 'ns-resize',
  e: 'ew-resize',
  w: 'ew-resize',
  nw: 'nwse-resize',
  se: 'nwse-resize',
  ne: 'nesw-resize',
  sw: 'nesw-resize',
};

const EDGES: Edge[] = ['n', 's', 'e', 'w', 'nw', 'ne', 'sw', 'se'];

interface Point {
  x: number;
  y: number;
}

async function readBounds(): Promise<Bounds | null> {
  try {
    const [pos, size] = await Promise.all([
      invoke<Point>('plugin:window|outer_position'),
      invoke<{ width: number; height: number }>('plugin:window|outer_size'),
    ]);
    return { x: pos.x, y: pos.y, width: size.width, height: size.height };
  } catch {
    return null;
  }
}

async function setBounds(b: Bounds): Promise<void> {
  try {
    await invoke('plugin:window|set_position', { x: b.x, y: b.y });
    await invoke('plugin:window|set_size', { width: b.width, height: b.height });
  } catch (err) {
    console.error('[ResizeHandles] setBounds failed:', errorText(err));
  }
}

export function ResizeHandles() {
  const [dragEdge, setDragEdge] = useState<Edge | null>(null);
  const cleanup = useRef<(() => void) | null>(null);

  useEffect(() => () => cleanup.current?.(), []);

  const press = async (edge: Edge, e: ReactPointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const origin = { x: e.screenX, y: e.screenY };
    const start = await readBounds();
    if (!start) return;
    setDragEdge(edge);
    const move = (ev: PointerEvent) => {
      void setBounds(resizedBounds(edge, start, ev.screenX - origin.x, ev.screenY - origin.y));
    };
    const release = () => {
      cleanup.current?.();
      forceTransparentBackground();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', release);
    cleanup.current = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', release);
      setDragEdge(null);
      cleanup.current = null;
    };
  };

  return (
    <>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`resize-handle resize-${edge}`}
          data-no-drag=""
          data-testid={`resize-${edge}`}
          style={{ cursor: CURSORS[edge] }}
          onPointerDown={(e) => void press(edge, e)}
        />
      ))}
      {dragEdge && <div className="resize-cover" data-testid="resize-cover" style={{ cursor: CURSORS[dragEdge] }} />}
    </>
  );
}
