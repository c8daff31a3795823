// The window is see-through: the page must never paint an opaque background behind its card.

function clearBackground(elements: (HTMLElement | null)[]): void {
  for (const el of elements) {
    if (!el) continue;
    el.style.background = 'transparent';
    el.style.backgroundColor = 'transparent';
  }
}

function clear(): void {
  clearBackground([document.documentElement, document.body, document.getElementById('root')]);
}

export function forceTransparentBackground(): void {
  clear();
  requestAnimationFrame(() => requestAnimationFrame(clear));
  setTimeout(clear, 50);
}

/** Body and document only, at once (on view and minimized changes). */
export function clearPageBackground(): void {
  clearBackground([document.documentElement, document.body]);
}
