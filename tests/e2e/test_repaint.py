"""A half-transparent area of the see-through window keeps its pixels when it repaints: the
software backing store must paste each update, not blend it over the previous frame."""

import os
import subprocess

import pytest

from harness import App, XServer, wait_until

# The live view's dark surfaces: half-transparent black with a line of text that changes, like the
# session clock.
SURFACE = """
  document.getElementById('root').style.visibility = 'hidden';
  const el = document.createElement('div');
  el.id = 'surface';
  el.style.cssText = 'position:fixed;left:20px;top:20px;width:240px;height:120px;' +
    'background:rgba(0,0,0,0.5);color:#fff;font:14px monospace;padding:4px;z-index:99';
  el.textContent = '0:00';
  document.body.appendChild(el);
"""

# Changes the text and resolves once two frames have been painted.
REPAINT = """
  const [n, done] = arguments;
  document.getElementById('surface').textContent = '0:' + String(n).padStart(2, '0');
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));
"""


@pytest.fixture
def desktop():
    server = XServer(width=1024, height=768, compositor=True)
    subprocess.run(["xsetroot", "-solid", "#ffffff"], env=dict(os.environ, **server.env()),
                   check=True)
    yield server
    server.stop()


def pixel(server, x, y) -> int:
    """The red channel of the screen's pixel at (x, y), 0 to 255."""
    out = subprocess.run(["import", "-window", "root", "-depth", "8", "-crop", f"1x1+{x}+{y}",
                          "txt:-"], env=dict(os.environ, **server.env()), capture_output=True,
                         text=True, check=True).stdout
    colour = out.splitlines()[1].split()[2]  # "#RRGGBB"
    return int(colour[1:3], 16)


def test_half_transparent_area_keeps_its_pixels_over_ten_repaints(desktop):
    app = App(desktop)
    try:
        wait_until(lambda: app.driver.execute_script(
            "return document.getElementById('root')?.childElementCount > 0"), what="the page")
        app.driver.execute_script(SURFACE)
        pos = app.value("plugin:window|outer_position")
        # Inside the surface, where the changing text line is repainted but no glyph lies.
        x, y = int(pos["x"]) + 20 + 200, int(pos["y"]) + 20 + 10
        app.driver.execute_async_script(REPAINT, 0)
        first = pixel(desktop, x, y)
        values = [first]
        for n in range(1, 11):
            app.driver.execute_async_script(REPAINT, n)
            values.append(pixel(desktop, x, y))
        app.value("hide_window")
        behind = wait_until(lambda: pixel(desktop, x, y) != first and pixel(desktop, x, y),
                            what="the desktop behind the window")
        # Half-transparent black over the desktop: half its brightness, after every repaint.
        assert abs(first - behind / 2) <= 2, (first, behind, values)
        assert values == [first] * 11, values
    finally:
        app.stop()
