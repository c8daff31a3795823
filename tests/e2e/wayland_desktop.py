"""A headless Wayland desktop for end-to-end tests: sway (headless backend, pixman renderer) with
XWayland, a PipeWire daemon, and xdg-desktop-portal with its wlr backend (Screenshot, ScreenCast)
and its gtk backend (the Access backend the Screenshot portal requires) on a private session bus.
Nothing is D-Bus-activated: every service is started here, with no chooser or dialog configured,
and stopped by its PID.

sway refuses to run as root, so it runs in a user namespace as uid 65534; the host's root maps to
that uid, which is the one user XWayland accepts clients from."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from harness import Process, text_of, wait_until
from session_helpers import BUS_CONFIG, bus_address

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with python3-gi
PORTAL = "org.freedesktop.portal.Desktop"

SWAY_CONFIG = """xwayland enable
output HEADLESS-1 resolution {width}x{height} position 0 0
exec sh -c 'printf "%s\\n%s\\n" "$DISPLAY" "$SWAYSOCK" > {session}.part && mv {session}.part {session}'
"""

# The text window: a native Wayland GTK 3 window showing `text` in large black letters on white.
TEXT_WINDOW = """
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk
GLib.set_prgname("talvora-e2e-task")
window = Gtk.Window(title="Coding task")
label = Gtk.Label()
label.set_markup('<span font="DejaVu Sans Bold 44" foreground="black">%s</span>'
                 % GLib.markup_escape_text(sys.argv[1]))
box = Gtk.EventBox()
box.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA(1, 1, 1, 1))
box.add(label)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


class WaylandDesktop:
    def __init__(self, width=1280, height=800):
        self.root = Path(tempfile.mkdtemp(prefix="talvora-wayland-"))
        self.runtime = self.root / "run"
        self.runtime.mkdir(mode=0o700)
        self.processes = []
        session = self.root / "session"
        (self.root / "sway.conf").write_text(
            SWAY_CONFIG.format(width=width, height=height, session=session))
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("DBUS_", "WAYLAND_", "XDG_", "DISPLAY", "SWAYSOCK"))}
        base.update(HOME=str(self.root), XDG_RUNTIME_DIR=str(self.runtime),
                    XDG_CONFIG_HOME=str(self.root / "config"),
                    XDG_DATA_HOME=str(self.root / "data"), XDG_CACHE_HOME=str(self.root / "cache"),
                    NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.sway = self._start(
            # The group is mapped too: XWayland runs xkbcomp after setgid(getgid()), which fails
            # for an unmapped group and leaves XWayland without a keyboard (it exits). Working
            # folder: the temporary one, where a core of XWayland's would land.
            ["unshare", "--user", "--map-user=65534", "--map-group=65534", f"--wd={self.root}",
             "sway", "-c", str(self.root / "sway.conf")],
            dict(base, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                 WLR_RENDERER="pixman"), "sway")
        lines = wait_until(lambda: text_of(session).split(), timeout=30,
                           what="sway with XWayland (" + self.log("sway")[-500:] + ")")
        self.display, self.swaysock = lines[0], lines[1]
        self.wayland_display = str(self.runtime / "wayland-1")
        self.bus = bus_address(self.runtime)
        self.env = dict(base, WAYLAND_DISPLAY=self.wayland_display, DISPLAY=self.display,
                        XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="sway",
                        DBUS_SESSION_BUS_ADDRESS=self.bus, SWAYSOCK=self.swaysock)
        # No chooser: the first (only) output is shared as it is.
        wlr = self.root / "config" / "xdg-desktop-portal-wlr"
        wlr.mkdir(parents=True)
        (wlr / "config").write_text("[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n")

        self._start(["pipewire"], self.env, "pipewire")
        wait_until(lambda: (self.runtime / "pipewire-0").exists(), timeout=20,
                   what="the PipeWire daemon")
        (self.root / "bus.conf").write_text(BUS_CONFIG.format(address=self.bus))
        self._start(["dbus-daemon", "--nofork", "--nopidfile",
                     f"--config-file={self.root / 'bus.conf'}"], self.env, "bus")
        wait_until(lambda: (self.runtime / "bus").exists(), what="the private session bus")
        for args, name in ((["/usr/libexec/xdg-desktop-portal-wlr", "-l", "DEBUG"],
                            "org.freedesktop.impl.portal.desktop.wlr"),
                           (["/usr/libexec/xdg-desktop-portal-gtk"],
                            "org.freedesktop.impl.portal.desktop.gtk"),
                           (["/usr/libexec/xdg-desktop-portal", "--verbose"], PORTAL)):
            self._start(args, dict(self.env, GDK_BACKEND="wayland"), Path(args[0]).name)
            wait_until(lambda: self.name_owned(name), timeout=30,
                       what=f"{name} on the bus ({self.log(Path(args[0]).name)[-500:]})")

    def _start(self, args, env, log):
        with open(self.root / f"{log}.log", "ab") as out:
            process = Process(args, env=env, stdout=out)
        self.processes.append(process)
        return process

    def log(self, name) -> str:
        return text_of(self.root / f"{name}.log")

    def name_owned(self, name) -> bool:
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                               "--object-path", "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.NameHasOwner", name],
                              env=self.env, capture_output=True, text=True)
        return "true" in done.stdout

    def app_env(self) -> dict:
        """What the app needs to know about this session (harness.App takes it as its X server's
        environment): the XWayland display, the Wayland session, the private bus."""
        return {k: self.env[k] for k in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                         "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS")}

    def show_text(self, text: str) -> Process:
        """A native Wayland window showing `text`; returns once sway shows it."""
        window = self._start([SYSTEM_PYTHON, "-c", TEXT_WINDOW, text],
                             dict(self.env, GDK_BACKEND="wayland"), "text-window")

        def shown():
            if not window.alive():
                raise RuntimeError("the text window ended: " + self.log("text-window")[-1000:])
            return self.find(lambda n: n.get("app_id") == "talvora-e2e-task" and n.get("visible"))

        wait_until(shown, timeout=30, what="the Wayland text window in sway's tree")
        return window

    def tree(self) -> dict:
        done = subprocess.run(["swaymsg", "-s", self.swaysock, "-r", "-t", "get_tree"],
                              env=self.env, capture_output=True, text=True, timeout=30)
        return json.loads(done.stdout) if done.returncode == 0 else {}

    def find(self, match, node=None):
        """The first window node of sway's tree that `match` accepts, with `floating` set."""
        node = self.tree() if node is None else node
        for key in ("nodes", "floating_nodes"):
            for child in node.get(key, []):
                if match(child):
                    return dict(child, floating=key == "floating_nodes")
                found = self.find(match, child)
                if found:
                    return found
        return None

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        shutil.rmtree(self.root, ignore_errors=True)
