// Zoom of the page's content, kept only in the element's style.
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;
const STEP = 0.1;

export function currentZoom(el: HTMLElement): number {
  const value = parseFloat(el.style.zoom);
  return Number.isFinite(value) && value > 0 ? value : 1;
}

function setZoom(el: HTMLElement, value: number): void {
  const rounded = Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, value)) * 10) / 10;
  el.style.zoom = String(rounded);
}

export const zoomIn = (el: HTMLElement) => setZoom(el, currentZoom(el) + STEP);
export const zoomOut = (el: HTMLElement) => setZoom(el, currentZoom(el) - STEP);
export const zoomReset = (el: HTMLElement) => setZoom(el, 1);
