"""Global shortcuts in a Wayland session: the real app, told by the session variables that it runs
under Wayland while its window stays on the test's X server, binds its shortcuts through the
desktop portal on a private session bus. The portal is the stand-in in devservices/portal, which
checks the calls as the real one does and emits Activated when told."""

import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from harness import REPO, App, Process, text_of, wait_until
from session_helpers import BUS_CONFIG, bus_address

STANDIN = REPO / "devservices" / "portal" / "global_shortcuts_portal.py"
PORTAL = "org.freedesktop.portal.Desktop"
SHORTCUTS = {
    "toggle-window": {"description": "Show or hide the Talvora window",
                      "preferred_trigger": "CTRL+SHIFT+g"},
    "toggle-listening": {"description": "Start or stop listening",
                         "preferred_trigger": "CTRL+SHIFT+l"},
    "hide": {"description": "Hide the Talvora window", "preferred_trigger": "CTRL+SHIFT+h"},
}
FALLBACK = ("bind `talvora --toggle-window`, `talvora --toggle-listening`, `talvora --hide` "
            "in the desktop's keyboard settings")
WAYLAND = {"WAYLAND_DISPLAY": "wayland-test", "XDG_SESSION_TYPE": "wayland"}

LISTEN = """
  const [name, done] = arguments;
  window.__events = window.__events || [];
  window.__TALVORA__.listen(name, (payload) => window.__events.push([name, payload]))
    .then(() => done(true));
"""


class PortalBus:
    """A private session bus, with the portal stand-in on it when `standin_args` is given, or with
    the real xdg-desktop-portal (no backend can start on this bus: it offers no GlobalShortcuts)
    when `real_portal` is set."""

    def __init__(self, standin_args=None, real_portal=False):
        self.dir = Path(tempfile.mkdtemp(prefix="talvora-portal-"))
        self.address = bus_address(self.dir)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address}
        (self.dir / "bus.conf").write_text(BUS_CONFIG.format(address=self.address))
        self.bus = Process(["dbus-daemon", "--nofork", "--nopidfile",
                            f"--config-file={self.dir / 'bus.conf'}"])
        wait_until(lambda: (self.dir / "bus").exists(), what="the private session bus")
        self.records = self.dir / "portal.jsonl"
        self.log = self.dir / "portal.log"
        self.standin = None
        if standin_args is not None:
            with open(self.log, "ab") as out:
                self.standin = Process(["/usr/bin/python3", str(STANDIN), "--record",
                                        str(self.records), *standin_args],
                                       env=self.gdbus_env(), stdout=out)
            wait_until(lambda: "ready" in text_of(self.log), timeout=20,
                       what="the portal stand-in on the bus")
        if real_portal:
            (self.dir / "runtime").mkdir(mode=0o700)
            with open(self.log, "ab") as out:
                self.standin = Process(["/usr/libexec/xdg-desktop-portal", "--replace"],
                                       env={**self.gdbus_env(), "HOME": str(self.dir),
                                            "XDG_RUNTIME_DIR": str(self.dir / "runtime")},
                                       stdout=out)
            wait_until(self.portal_on_bus, timeout=30, what="xdg-desktop-portal on the bus")

    def gdbus_env(self):
        return {"PATH": "/usr/bin:/bin", **self.env}

    def portal_on_bus(self):
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", PORTAL],
            env=self.gdbus_env(), capture_output=True, text=True)
        return "true" in out.stdout

    def recorded(self, event=None):
        lines = [json.loads(line) for line in text_of(self.records).splitlines()]
        return [r for r in lines if event is None or r["event"] == event]

    def activate(self, shortcut_id):
        """Has the stand-in emit Activated for this id; answers how many sessions it told."""
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", PORTAL, "--object-path",
             "/dev/talvora/PortalStandIn", "--method", "dev.talvora.PortalStandIn.Activate",
             shortcut_id], env=self.gdbus_env(), capture_output=True, text=True, check=True)
        return int(out.stdout.strip().strip("(),").split()[-1])

    def stop(self):
        if self.standin:
            self.standin.stop()
        self.bus.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def portal(request, xserver):
    """The bus, the stand-in and the app on them. The test's parameter (indirect) may give the
    stand-in's arguments ("args"), leave it out ("absent"), start the real portal instead ("real"),
    keep the app off the bus ("no_bus"), and set the session variables ("env", Wayland by both by
    default). Yields (bus, app)."""
    case = getattr(request, "param", {})
    bus = PortalBus(None if case.get("absent") or case.get("real") else case.get("args", []),
                    real_portal=case.get("real", False))
    env = {"WAYLAND_DISPLAY": "", "XDG_SESSION_TYPE": "", **case.get("env", WAYLAND)}
    app = App(xserver, extra_env={**({} if case.get("no_bus") else bus.env), **env})
    yield bus, app
    app.stop()
    bus.stop()


def visible(app):
    return app.value("plugin:window|is_visible")


def page_events(app):
    return app.driver.execute_script("return window.__events || []")


def route(app):
    """How the app says its shortcuts reach it (what the page asks before it helps)."""
    return app.value("global_shortcut_route")


def shortcut_help(app):
    """The text of the page's help on binding the command-line actions, once it shows."""
    return wait_until(lambda: app.driver.execute_script(
        "return document.querySelector('[aria-label=\"Global shortcuts\"]')?.textContent"),
        timeout=30, what="the page's shortcut help")


def assert_told_what_to_bind(app):
    assert route(app) == "desktop-settings"
    text = shortcut_help(app)
    for command in ("talvora --toggle-window", "talvora --toggle-listening", "talvora --hide"):
        assert command in text


def test_portal_binds_the_shortcuts_and_its_activations_reach_the_app(portal):
    bus, app = portal
    wait_until(lambda: bus.recorded("BindShortcuts"), timeout=30, what="the bind at the portal")
    [created] = bus.recorded("CreateSession")
    [bound] = bus.recorded("BindShortcuts")
    assert bus.recorded("rejected") == []
    assert bound["session"] == created["session"]
    assert bound["shortcuts"] == SHORTCUTS
    wait_until(lambda: "[shortcuts] bound through the desktop portal" in app.log(),
               what="the bound line")
    assert ("[shortcuts] Wayland session (WAYLAND_DISPLAY=wayland-test): the desktop portal's "
            "GlobalShortcuts, version 1") in app.log()
    assert ("bound through the desktop portal: toggle-window (Ctrl+Shift+G), "
            "toggle-listening (Ctrl+Shift+L), hide (Ctrl+Shift+H)") in app.log()
    assert route(app) == "portal"

    # Each Activate sends Activated and Deactivated: one action per activation.
    assert visible(app) is True
    assert bus.activate("toggle-window") == 1
    wait_until(lambda: visible(app) is False, what="hidden by the portal's toggle-window")
    bus.activate("toggle-window")
    wait_until(lambda: visible(app) is True, what="shown by the portal's toggle-window")

    app.driver.execute_async_script(LISTEN, "toggle-listening")
    bus.activate("toggle-listening")
    wait_until(lambda: page_events(app), what="toggle-listening at the page")
    bus.activate("hide")  # later than any repeat of the event would be
    wait_until(lambda: visible(app) is False, what="hidden by the portal's hide")
    assert page_events(app) == [["toggle-listening", None]]

    app.stop()
    wait_until(lambda: bus.recorded("SessionClosed"), timeout=30,
               what="the session closed when the app ended")
    assert bus.recorded("SessionClosed")[0]["session"] == created["session"]


@pytest.mark.parametrize("portal", [{"args": ["--bind-response", "2"]}], indirect=True)
def test_a_portal_that_refuses_leaves_the_app_running_and_says_so(portal):
    bus, app = portal
    wait_until(lambda: "[shortcuts] the desktop portal did not bind" in app.log(), timeout=30,
               what="the refusal's line")
    assert ("[shortcuts] the desktop portal did not bind the shortcuts (BindShortcuts: "
            "response 2: refused or ended by the desktop); " + FALLBACK) in app.log()
    assert bus.recorded("rejected") == []
    assert visible(app) is True
    # Nothing was bound: an activation reaches no session, and the session is closed at once.
    assert bus.activate("toggle-window") == 0
    wait_until(lambda: bus.recorded("SessionClosed"), what="the useless session closed")
    assert_told_what_to_bind(app)


@pytest.mark.parametrize("portal,says", [
    pytest.param({"absent": True, "env": {"WAYLAND_DISPLAY": "wayland-test"}},
                 "(WAYLAND_DISPLAY=wayland-test): the desktop portal offers no GlobalShortcuts (",
                 id="no-portal-on-the-bus"),
    pytest.param({"args": ["--without-global-shortcuts"], "env": {"XDG_SESSION_TYPE": "wayland"}},
                 "(XDG_SESSION_TYPE=wayland): the desktop portal offers no GlobalShortcuts (",
                 id="portal-without-global-shortcuts"),
    pytest.param({"real": True, "env": {"XDG_SESSION_TYPE": "wayland"}},
                 "(XDG_SESSION_TYPE=wayland): the desktop portal offers no GlobalShortcuts (No such "
                 "interface",
                 id="xdg-desktop-portal-without-a-shortcuts-backend"),
    pytest.param({"absent": True, "no_bus": True, "env": {"WAYLAND_DISPLAY": "wayland-test"}},
                 "(WAYLAND_DISPLAY=wayland-test): no session bus for the desktop portal (",
                 id="no-session-bus"),
], indirect=["portal"])
def test_wayland_without_the_portals_shortcuts_says_what_to_do(portal, says):
    bus, app = portal
    wait_until(lambda: "[shortcuts]" in app.log(), timeout=30, what="the shortcut line")
    [line] = [l for l in app.log().splitlines() if "[shortcuts]" in l]
    assert line.startswith("[shortcuts] Wayland session " + says)
    assert line.endswith(FALLBACK)
    assert visible(app) is True
    assert_told_what_to_bind(app)


@pytest.mark.parametrize("portal", [{"env": {"XDG_SESSION_TYPE": "x11"}, "args": []}],
                         indirect=True)
def test_x11_session_keeps_the_key_grabs_even_with_a_portal(portal):
    bus, app = portal
    wait_until(lambda: "[shortcuts]" in app.log(), what="the shortcut line")
    assert "[shortcuts] X11 session (XDG_SESSION_TYPE=x11): key grabs on the root window" \
        in app.log()
    assert bus.recorded() == []
    assert route(app) == "key-grabs"


# ---- The stand-in refuses what a real portal refuses, so that "nothing rejected" above means
# the app's calls were right.

def caller(bus):
    """A new connection to the bus: a caller with its own unique name."""
    return Gio.DBusConnection.new_for_address_sync(
        bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def call(conn, method, signature, *args):
    return conn.call_sync(PORTAL, "/org/freedesktop/portal/desktop",
                          "org.freedesktop.portal.GlobalShortcuts", method,
                          GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, 10000,
                          None).unpack()


def create_session(conn, token="s1"):
    """CreateSession with valid tokens; the session's path as the portal derives it."""
    call(conn, "CreateSession", "(a{sv})", {"handle_token": GLib.Variant("s", "r1"),
                                            "session_handle_token": GLib.Variant("s", token)})
    sender = conn.get_unique_name().lstrip(":").replace(".", "_")
    return f"/org/freedesktop/portal/desktop/session/{sender}/{token}"


def bind(conn, session, shortcuts, token="r2"):
    return call(conn, "BindShortcuts", "(oa(sa{sv})sa{sv})", session, shortcuts, "",
                {"handle_token": GLib.Variant("s", token)})


GOOD = [("toggle-window", {"description": GLib.Variant("s", "x"),
                           "preferred_trigger": GLib.Variant("s", "CTRL+SHIFT+g")})]


@pytest.fixture(scope="module")
def standin():
    bus = PortalBus([])
    yield bus
    bus.stop()


@pytest.mark.parametrize("make_call,error", [
    (lambda a, b: call(a, "CreateSession", "(a{sv})", {
        "handle_token": GLib.Variant("s", "bad-token"),
        "session_handle_token": GLib.Variant("s", "s")}), "Invalid token 'bad-token'"),
    (lambda a, b: call(a, "CreateSession", "(a{sv})", {
        "handle_token": GLib.Variant("s", "r")}), "missing option 'session_handle_token'"),
    (lambda a, b: call(a, "CreateSession", "(a{sv})", {
        "handle_token": GLib.Variant("i", 7), "session_handle_token": GLib.Variant("s", "s")}),
     "Expected type 's' for option 'handle_token'"),
    (lambda a, b: bind(a, "/org/freedesktop/portal/desktop/session/1_999/none", GOOD),
     "Invalid session"),
    (lambda a, b: bind(b, create_session(a, "theirs"), GOOD), "Invalid session"),
    (lambda a, b: bind(a, create_session(a, "empty_id"), [("", {})]),
     "Unexpected empty shortcut id"),
    (lambda a, b: bind(a, create_session(a, "gtk_trigger"), [
        ("toggle-window", {"preferred_trigger": GLib.Variant("s", "<Ctrl><Shift>G")})]),
     "is not in the XDG shortcuts format"),
    (lambda a, b: bind(a, create_session(a, "bad_bind_token"), GOOD, token="a.b"),
     "Invalid token 'a.b'"),
], ids=["token-syntax", "token-missing", "token-type", "unknown-session", "foreign-session",
        "empty-id", "gtk-trigger", "bind-token-syntax"])
def test_standin_refuses_what_a_portal_refuses(standin, make_call, error):
    with pytest.raises(GLib.Error) as refused:
        make_call(caller(standin), caller(standin))
    assert error in refused.value.message
    assert error in standin.recorded("rejected")[-1]["error"]


def test_standin_answers_on_the_callers_paths(standin):
    conn = caller(standin)
    responses = []
    conn.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", None, None,
                          Gio.DBusSignalFlags.NONE,
                          lambda *a: responses.append((a[2], a[5].unpack())))
    session = create_session(conn, "mine")
    [request] = call(conn, "BindShortcuts", "(oa(sa{sv})sa{sv})", session, GOOD, "",
                     {"handle_token": GLib.Variant("s", "bind1")})
    context = GLib.MainContext.default()
    wait_until(lambda: (context.iteration(False), len(responses) == 2)[1], what="two responses")
    sender = conn.get_unique_name().lstrip(":").replace(".", "_")
    assert request == f"/org/freedesktop/portal/desktop/request/{sender}/bind1"
    assert responses == [
        (f"/org/freedesktop/portal/desktop/request/{sender}/r1",
         (0, {"session_handle": session})),
        (request, (0, {"shortcuts": [("toggle-window", {"description": "x",
                                                         "trigger_description":
                                                         "Ctrl+Shift+G"})]})),
    ]
