"""Screenshots in a Wayland session, end to end: a headless sway with XWayland and the real
desktop portal (wayland_desktop.py), a native Wayland window showing known text, and the real app
on XWayland. The app's screenshot goes through the portal, so tesseract reads the Wayland
window's text in the JPEG the app returns, while XWayland's root window, the X11 path's source,
holds nothing of it. The window hints the app sets are checked as XWayland and sway see them:
the RGBA visual and its transparency hold; sway drops keep-above, skip-taskbar and skip-pager (a
strict expected failure, so that a change shows), and the window floats above the tiled ones
because it asks to there."""

import base64
import os
import subprocess
from pathlib import Path

import pytest

from harness import REPO, App, wait_until
from wayland_desktop import WaylandDesktop

SCREEN_TEXT = "LINKED LIST"


class XWayland:
    """The app's view of the session, in the form harness.App takes an X server."""

    def __init__(self, desktop: WaylandDesktop):
        self.desktop = desktop

    def env(self) -> dict:
        return self.desktop.app_env()


@pytest.fixture(scope="module")
def desktop():
    session = WaylandDesktop()
    try:
        session.show_text(SCREEN_TEXT)
        yield session
    finally:
        session.stop()


@pytest.fixture(scope="module")
def app(desktop):
    application = App(XWayland(desktop))
    wait_until(lambda: (app_node(desktop) or {}).get("visible"), timeout=30,
               what="the app's window in sway's tree")
    yield application
    application.stop()


def ocr(image: bytes) -> str:
    done = subprocess.run(["tesseract", "stdin", "stdout", "-l", "eng", "--psm", "3"],
                          input=image, capture_output=True, timeout=120)
    return done.stdout.decode(errors="replace")


X11_CAPTURE = """
import base64, ctypes, sys
library = ctypes.CDLL(sys.argv[1])
buffer, length = ctypes.POINTER(ctypes.c_uint8)(), ctypes.c_int32()
if library.tv_capture_screen(ctypes.byref(buffer), ctypes.byref(length)) == 0:
    sys.stdout.buffer.write(base64.b64decode(ctypes.string_at(buffer, length.value)))
"""


def x11_screenshot(desktop):
    """The capture library's screenshot in the same desktop when told it runs in an X11 session
    (empty when it failed)."""
    build = Path(os.environ.get("TALVORA_BUILD_DIR") or REPO / "build" / "dev")
    env = {k: v for k, v in desktop.env.items() if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
    done = subprocess.run(["/usr/bin/python3", "-c", X11_CAPTURE,
                           str(build / "native" / "binaries" / "libTalvora.so")],
                          env=env, capture_output=True, timeout=60)
    return done.stdout


def xprop(desktop, *args) -> str:
    return subprocess.run(["xprop", *args], env=desktop.env, capture_output=True, text=True,
                          timeout=30).stdout


def app_node(desktop) -> dict:
    """The app's window in sway's tree."""
    return desktop.find(lambda n: (n.get("window_properties") or {}).get("class") == "Talvora")


def app_window(desktop) -> str:
    return xprop(desktop, "-root", "_NET_CLIENT_LIST").split("#")[-1].split(",")[0].strip()


def test_the_screenshot_shows_the_native_wayland_window(desktop, app):
    reply = app.invoke("capture_screen")
    assert reply["ok"], f"capture_screen failed: {reply.get('error')}\n{app.log()[-2000:]}"
    jpeg = base64.b64decode(reply["value"], validate=True)
    assert jpeg[:3] == b"\xff\xd8\xff"
    if folder := os.environ.get("TALVORA_SCREENSHOT_DIR"):
        Path(folder).mkdir(parents=True, exist_ok=True)
        (Path(folder) / "wayland-screen.jpg").write_bytes(jpeg)
    text = ocr(jpeg)
    assert "LINKED" in text.upper(), text
    assert "Screenshots: Wayland session (WAYLAND_DISPLAY=" in app.log()
    # The portal's file (xdg-desktop-portal-wlr writes it at a fixed path) was ours: deleted.
    assert not Path("/tmp/out.png").exists()

    # The X11 path (the library told it runs in an X11 session) reads XWayland's root window,
    # which holds no Wayland window.
    x11 = x11_screenshot(desktop)
    assert x11, "the X11 path took no screenshot"
    assert "LINKED" not in ocr(x11).upper()


def test_the_app_window_has_an_rgba_visual_under_xwayland(desktop, app):
    info = subprocess.run(["xwininfo", "-id", app_window(desktop)], env=desktop.env,
                          capture_output=True, text=True, timeout=30).stdout
    assert "Depth: 32" in info, info


@pytest.mark.xfail(strict=True, reason="sway's XWayland window manager sets _NET_WM_STATE itself "
                   "(maximized, focused) and drops the app's keep-above, skip-taskbar and "
                   "skip-pager")
def test_the_window_hints_hold_under_xwayland(desktop, app):
    state = xprop(desktop, "-id", app_window(desktop), "_NET_WM_STATE")
    for hint in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                 "_NET_WM_STATE_SKIP_PAGER"):
        assert hint in state, state


def test_the_app_window_stays_above_the_wayland_window(desktop, app):
    """sway drops keep-above and tiles ordinary windows side by side; the app asks to float there,
    and floating windows are drawn above the tiled ones."""
    node = app_node(desktop)
    assert node["floating"], {k: node[k] for k in ("rect", "floating", "shell")}


def test_transparency_holds_under_xwayland(desktop, app):
    """Floated over the Wayland window (as a sway rule would float it), the app hides its text
    while opaque and lets it through at a low opacity: sway composites the RGBA window's alpha."""
    def swaymsg(command):
        subprocess.run(["swaymsg", "-s", desktop.swaysock, command], env=desktop.env,
                       check=True, capture_output=True, timeout=30)

    def screen_text():
        reply = app.invoke("capture_screen")
        assert reply["ok"], reply.get("error")
        return ocr(base64.b64decode(reply["value"])).upper()

    swaymsg('[class="Talvora"] floating enable, resize set 1280 800, move position 0 0')
    try:
        def floated():
            node = app_node(desktop)
            return node["floating"] and node["rect"]["width"] == 1280

        wait_until(floated, timeout=30, what="the app floated over the whole output")
        wait_until(lambda: "LINKED" not in screen_text(), timeout=30,
                   what="the opaque app hiding the text")
        app.value("set_opacity", {"opacity": 0.2})
        wait_until(lambda: "LINKED" in screen_text(), timeout=30,
                   what="the text showing through the translucent app")
    finally:
        app.value("set_opacity", {"opacity": 1})
        swaymsg('[class="Talvora"] floating disable')
