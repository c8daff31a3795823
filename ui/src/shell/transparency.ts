// The window is see-through: the page must never paint an opaque background behind its card.

function clear(): void {
  const targets = [document.documentElement, document.body, document.getElementById('root')];
  for (const el of targets) {
    if (!el) continue;
    el.style.background = 'transparent';
    el.style.backgroundColor = 'transparent';
  }
}

export function forceTransparentBackground(): void {
  clear();
  requestAnimationFrame(() => requestAnimationFrame(clear));
  setTimeout(clear, 50);
}

/** Body and document only, at once (on view and minimized changes). */
export function clearPageBackground(): void {
  for (const el of [document.documentElement, document.body]) {
    el.style.background = 'transparent';
    el.style.backgroundColor = 'transparent';
  }
}
