"""The executable's spine driven through its real page bridge: commands, events, window control,
shortcuts, the origin boundary and transparency."""

import http.server
import os
import subprocess
import threading
import time

import pytest

from harness import App, XServer, wait_until, xdotool


def visible(app):
    return app.value("plugin:window|is_visible")


@pytest.mark.parametrize("cmd,args,error", [
    ("no_such_command", {}, "Command no_such_command not found"),
    ("plugin:window|close", {}, "plugin:window|close not allowed"),
    ("plugin:window|set_title", {"title": "x"}, "plugin:window|set_title not allowed"),
    ("set_opacity", {}, "invalid args `opacity` for command `set_opacity`: missing required key"),
    ("set_window_size", {"width": "wide", "height": 1},
     "invalid args `width` for command `set_window_size`: expected a number"),
    ("copy_to_clipboard", {"text": ["x"]},
     "invalid args `text` for command `copy_to_clipboard`: expected a string"),
])
def test_failures_reach_the_page_as_strings(app, cmd, args, error):
    reply = app.invoke(cmd, args)
    assert reply["ok"] is False
    assert isinstance(reply["error"], str)
    assert reply["error"].startswith(error)


@pytest.mark.parametrize("opacity,shown", [(1.7, "1"), (-0.2, "0"), (0.5, "0.5"), (0.25, "0.25")])
def test_set_opacity_clamps_and_prints_shortest_form(app, opacity, shown):
    assert app.value("set_opacity", {"opacity": opacity}) is None
    assert app.driver.execute_script("return document.documentElement.style.opacity") == shown


def test_visibility_commands(app):
    assert app.value("toggle_visibility") is False
    assert visible(app) is False
    assert app.value("toggle_visibility") is True
    assert visible(app) is True
    assert app.value("hide_window") is None
    assert visible(app) is False
    assert app.value("show_window") is None
    assert visible(app) is True
    assert app.value("show_window") is None  # already visible: still answers
    assert visible(app) is True


def test_window_size_follows_commands_and_minimum(app):
    def size():
        s = app.value("plugin:window|outer_size")
        return (round(s["width"]), round(s["height"]))

    # The page sizes the window for its first view when it mounts; let that happen first.
    wait_until(lambda: app.driver.execute_script(
        "return document.getElementById('root')?.childElementCount > 0"), what="the page")
    wait_until(lambda: size() == (440, 360), what="the page's first size")
    time.sleep(0.5)

    app.value("set_window_size", {"width": 620, "height": 520})
    wait_until(lambda: size() == (620, 520), what="620x520")
    # The configured minimum keeps the window at 440x360 until the page lowers it.
    app.value("set_window_size", {"width": 64, "height": 64})
    wait_until(lambda: size() == (440, 360), what="clamped to the minimum")
    app.value("set_min_size", {"width": 64, "height": 64})
    app.value("set_window_size", {"width": 64, "height": 64})
    wait_until(lambda: size() == (64, 64), what="64x64")


def test_page_puts_text_on_the_clipboard_without_a_click(app, xserver):
    """The web view writes the clipboard only while a click is handled; the command does not
    need one (the script below runs outside any user gesture)."""
    text = "Q1: Why this café?\nA1: The 📸 of the menu.\n\nQ2: And then?\nA2: Résumé."
    assert app.value("copy_to_clipboard", {"text": text}) is None
    read = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"],
                          env=dict(os.environ, **xserver.env()), capture_output=True, timeout=60)
    assert read.stdout.decode() == text


LISTEN = """
  const [name, tag, done] = arguments;
  window.__events = window.__events || [];
  window.__unlisten = window.__unlisten || {};
  window.__TALVORA__.listen(name, (payload) => window.__events.push([tag, payload]))
    .then((unlisten) => { window.__unlisten[tag] = unlisten; done(true); });
"""


def events(app):
    return app.driver.execute_script("return window.__events || []")


def test_events_reach_every_listener_once_per_press(app, xserver):
    app.driver.execute_async_script(LISTEN, "toggle-listening", "a")
    app.driver.execute_async_script(LISTEN, "toggle-listening", "b")
    xdotool(xserver, "key", "ctrl+shift+l")
    wait_until(lambda: len(events(app)) == 2, what="two listeners called")
    assert sorted(events(app)) == [["a", None], ["b", None]]
    # They came as messages to the web process's event module, not as scripts.
    assert "libtalvora-page-events.so not found" not in app.log()

    app.driver.execute_async_script(
        "const done = arguments[0]; window.__unlisten.a().then(() => done(true));")
    # Holding the keys down auto-repeats on the server; it is still one press.
    xdotool(xserver, "keydown", "ctrl+shift+l")
    time.sleep(1.2)
    xdotool(xserver, "keyup", "ctrl+shift+l")
    wait_until(lambda: len(events(app)) == 3, what="one more event")
    time.sleep(0.5)
    assert events(app)[2:] == [["b", None]]
    # The window's visibility does not matter for the event.
    app.value("hide_window")
    xdotool(xserver, "key", "ctrl+shift+l")
    wait_until(lambda: len(events(app)) == 4, what="event while hidden")


def test_shortcuts_toggle_and_hide_the_window(app, xserver):
    xdotool(xserver, "key", "ctrl+shift+g")
    wait_until(lambda: visible(app) is False, what="hidden by Ctrl+Shift+G")
    xdotool(xserver, "key", "ctrl+shift+g")
    wait_until(lambda: visible(app) is True, what="shown by Ctrl+Shift+G")
    xdotool(xserver, "key", "ctrl+shift+h")
    wait_until(lambda: visible(app) is False, what="hidden by Ctrl+Shift+H")
    xdotool(xserver, "key", "ctrl+shift+h")
    time.sleep(0.3)
    assert visible(app) is False


class _Recorder(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        _Recorder.hits.append(self.path)
        body = b"<script>window.__foreign = true</script>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def foreign_site():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    _Recorder.hits.clear()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


def test_foreign_pages_never_load_and_cannot_invoke(app, foreign_site):
    app.driver.execute_script(
        "const f = document.createElement('iframe'); f.src = arguments[0] + '/frame';"
        "document.body.appendChild(f);", foreign_site)
    app.driver.execute_script("window.location.href = arguments[0] + '/top';", foreign_site)
    time.sleep(1.0)
    assert _Recorder.hits == []
    assert app.driver.execute_script("return window.location.origin") == "app://main"
    # The app's own page still reaches its commands.
    assert app.value("set_opacity", {"opacity": 1}) is None
    assert "[shell] refused navigation to a foreign page" in app.log()


def test_quit_app_ends_the_process(app):
    pids = app.app_pids()
    assert pids
    app.driver.execute_script("setTimeout(() => window.__TALVORA__.invoke('quit_app'), 200)")
    wait_until(lambda: not any(os.path.exists(f"/proc/{p}") and
                               open(f"/proc/{p}/stat").read().split()[2] != "Z" for p in pids),
               what="the process to end")


def test_transparent_window_shows_the_desktop():
    """Where the page draws nothing (the setup card's rounded corners) the desktop shows."""
    server = XServer(width=1280, height=800, compositor=True)
    app = None

    def pixel(x, y):
        time.sleep(1.0)
        out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "txt:-"],
                             env=dict(os.environ, **server.env()), capture_output=True,
                             text=True, check=True).stdout
        return out.splitlines()[1].split()[2]

    try:
        app = App(server)
        wait_until(lambda: app.driver.execute_script(
            "return document.getElementById('root')?.childElementCount > 0"), what="the page")
        pos = app.value("plugin:window|outer_position")
        size = app.value("plugin:window|outer_size")
        corner = (int(pos["x"]) + 1, int(pos["y"]) + 1)
        centre = (int(pos["x"] + size["width"] / 2), int(pos["y"] + size["height"] / 2))
        shown_corner, shown_centre = pixel(*corner), pixel(*centre)
        app.value("hide_window")
        desktop_corner, desktop_centre = pixel(*corner), pixel(*centre)
        assert shown_corner == desktop_corner, (shown_corner, desktop_corner)
        assert shown_centre != desktop_centre, "the page draws its card in the middle"
        log = app.log()
        assert "[transparency] Native apply() complete — setOpaque(false), clear bg, no shadow" in log
        wait_until(lambda: "[transparency] Startup reapply phase 1: 1/20" in app.log(),
                   what="first scheduled re-application")
        # Re-applied on every show and resize, logged only when the outcome changes.
        for width in (500, 520, 540, 560, 580, 600):
            app.value("set_window_size", {"width": width, "height": 520})
        app.value("show_window")
        wait_until(lambda: "[transparency] Startup reapply phase 1: 10/20" in app.log(),
                   what="later scheduled re-applications")
        done = "[transparency] Native apply() complete"
        assert app.log().count(done) <= 3, app.log().count(done)
    finally:
        if app:
            app.stop()
        server.stop()
