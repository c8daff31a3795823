import type { ReactNode } from 'react';
import { zoomIn, zoomOut, zoomReset } from '../shell/zoom';

/** One entry of a menu. */
export function MenuItem({ onClick, children }: { onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" role="menuitem" className="menu-item" onClick={onClick}>
      {children}
    </button>
  );
}

/** The menus' "Zoom" row: "+", "-" and a reset button acting on one element's zoom. */
export function ZoomRow({ target, resetLabel }: { target: () => HTMLElement; resetLabel: string }) {
  return (
    <div className="menu-row">
      <span>Zoom</span>
      <span className="zoom-buttons">
        <button type="button" onClick={() => zoomIn(target())}>
          +
        </button>
        <button type="button" onClick={() => zoomOut(target())}>
          -
        </button>
        <button type="button" onClick={() => zoomReset(target())}>
          {resetLabel}
        </button>
      </span>
    </div>
  );
}
