"""Wall time of tv_capture_screen by path: the X11 root window (Xvfb, and XWayland's root window
in a headless Wayland desktop), the desktop portal in that Wayland desktop (sway headless with
xdg-desktop-portal-wlr and -gtk), and the ScreenCast portal with a real PipeWire stream (a stand-in
portal handing out a GStreamer producer's node).

Each path's calls run in a child process (Debian's /usr/bin/python3, ctypes) with that path's
environment: one warm-up call, then N timed calls. The library's log goes to a file per row.

    /usr/bin/python3 bench/screen/portal_vs_x11.py [--calls N] [--only x11,xwayland,portal,...]
        [--json FILE]
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness import Process, XServer, text_of, wait_until  # noqa: E402
from session_helpers import BUS_CONFIG, bus_address  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with python3-gi
LIBRARY = Path(os.environ.get("TALVORA_BUILD_DIR") or REPO / "build" / "dev") / "native" / \
    "binaries" / "libTalvora.so"
WIDTH, HEIGHT = 1280, 800

# The child: one warm-up call, then N timed calls; prints a JSON line.
CHILD = r"""
import base64, ctypes, json, sys, time
library = ctypes.CDLL(sys.argv[1])
calls = int(sys.argv[2])
capture = library.tv_capture_screen
capture.argtypes = [ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)), ctypes.POINTER(ctypes.c_int32)]
capture.restype = ctypes.c_int32
library.tv_free_buffer.argtypes = [ctypes.POINTER(ctypes.c_uint8)]

def jpeg_size(jpeg):
    at = 2
    while at + 9 < len(jpeg):
        marker, length = jpeg[at + 1], int.from_bytes(jpeg[at + 2:at + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = jpeg[at + 5:at + 7], jpeg[at + 7:at + 9]
            return int.from_bytes(width, "big"), int.from_bytes(height, "big")
        at += 2 + length
    return 0, 0

def shot():
    buffer, length = ctypes.POINTER(ctypes.c_uint8)(), ctypes.c_int32()
    start = time.perf_counter()
    status = capture(ctypes.byref(buffer), ctypes.byref(length))
    elapsed = (time.perf_counter() - start) * 1000
    text = ctypes.string_at(buffer, length.value) if status == 0 and buffer else b""
    if buffer:
        library.tv_free_buffer(buffer)
    return status, elapsed, text

status, warm_ms, text = shot()
result = {"warmup_ms": warm_ms, "warmup_status": status, "ms": [], "status": []}
for _ in range(calls):
    status, elapsed, taken = shot()
    result["ms"].append(elapsed)
    result["status"].append(status)
    text = taken or text
if text:
    jpeg = base64.b64decode(text)
    width, height = jpeg_size(jpeg)
    result.update(width=width, height=height, jpeg_bytes=len(jpeg), base64_bytes=len(text))
print(json.dumps(result), flush=True)
"""


# What the screen shows in the X11 and portal rows: a window over the whole screen full of source
# text (this file), so that the PNG and JPEG steps work on a picture like a desktop's
# rather than a flat colour. It prints "shown" shortly after its first frame.
SCREEN_WINDOW = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
width, height = int(sys.argv[2]), int(sys.argv[3])
window = Gtk.Window(title="bench screen")
window.set_decorated(False)
window.set_default_size(width, height)
window.move(0, 0)
# A label, not a text view: no blinking cursor and no layout work left to idle time.
label = Gtk.Label()
label.set_markup('<span font="DejaVu Sans Mono 10">%s</span>'
                 % GLib.markup_escape_text(open(sys.argv[1]).read()[:60000]))
label.set_xalign(0)
label.set_yalign(0)
window.add(label)
window.connect("destroy", Gtk.main_quit)
def painted(clock):
    clock.disconnect(handler[0])
    GLib.timeout_add(300, lambda: print("shown", flush=True) and False)
handler = []
window.show_all()
clock = window.get_frame_clock()
handler.append(clock.connect("after-paint", painted))
window.fullscreen()
Gtk.main()
"""


def show_screen(env: dict, width: int, height: int, log: Path) -> Process:
    """The text-filled window on the display `env` names; returns once it has drawn."""
    with open(log, "ab") as out:
        window = Process([SYSTEM_PYTHON, "-c", SCREEN_WINDOW, __file__, str(width), str(height)],
                         env=dict(env, NO_AT_BRIDGE="1", GTK_A11Y="none"), stdout=out)

    def shown():
        if not window.alive():
            raise RuntimeError("the screen window ended: " + text_of(log)[-1000:])
        return "shown" in text_of(log)

    wait_until(shown, timeout=60, what="the screen window's first frame")
    return window


def measure(env: dict, calls: int, log: Path) -> dict:
    with open(log, "wb") as err:
        done = subprocess.run([SYSTEM_PYTHON, "-c", CHILD, str(LIBRARY), str(calls)], env=env,
                              stdout=subprocess.PIPE, stderr=err, timeout=60 + 30 * calls)
    if done.returncode != 0 or not done.stdout.strip():
        raise RuntimeError(f"the capture child failed ({done.returncode}): {text_of(log)[-1500:]}")
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


def scratch_state(root: Path) -> str:
    """A state folder of the row's own, so the ScreenCast grant stays out of the user's."""
    state = root / "state"
    state.mkdir(parents=True, exist_ok=True)
    return str(state)


# ---------------------------------------------------------------------------------------------
# X11: Xvfb's root window.

def x11_rows(calls, work, sizes):
    for width, height in sizes:
        server = XServer(width, height)
        window = None
        try:
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("WAYLAND_", "DBUS_SESSION"))}
            env.update(DISPLAY=server.display, XDG_SESSION_TYPE="x11",
                       XDG_STATE_HOME=scratch_state(work / f"x11-{width}"))
            window = show_screen(dict(env, GDK_BACKEND="x11"), width, height,
                                 work / f"window-x11-{width}.log")
            yield (f"X11 root window, Xvfb {width}x{height}", f"x11-{width}x{height}",
                   measure(env, calls, work / f"x11-{width}x{height}.log"))
        finally:
            if window:
                window.stop()
            server.stop()


# ---------------------------------------------------------------------------------------------
# The headless Wayland desktop: XWayland's root window (told it is an X11 session), then the
# portal (ScreenCast, which fails at Start here, then the Screenshot portal through grim).

FALLBACK_LINE = "answered Start with code 2; trying the Screenshot portal"


def wayland_rows(calls, work, wanted):
    desktop = WaylandDesktop(WIDTH, HEIGHT)
    window = None
    try:
        state = scratch_state(work / "wayland")
        if "xwayland" in wanted:
            env = {k: v for k, v in desktop.env.items()
                   if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
            env.update(XDG_SESSION_TYPE="x11", XDG_STATE_HOME=state)
            yield (f"X11 root window, XWayland in sway {WIDTH}x{HEIGHT}", "xwayland",
                   measure(env, calls, work / "xwayland.log"))
        if "portal" in wanted:
            window = show_screen(dict(desktop.env, GDK_BACKEND="wayland"), WIDTH, HEIGHT,
                                 work / "window-wayland.log")
            log = work / "portal.log"
            result = measure(dict(desktop.env, XDG_STATE_HOME=state), calls, log)
            fallbacks = text_of(log).count(FALLBACK_LINE)
            result["screencast_fallbacks_logged"] = fallbacks
            name = (f"portal in sway {WIDTH}x{HEIGHT}: ScreenCast fails at Start, "
                    "Screenshot portal (grim)" if fallbacks else
                    f"portal in sway {WIDTH}x{HEIGHT}")
            yield name, "portal", result
            # For reference, not a path of ours: grim alone, as xdg-desktop-portal-wlr runs it
            # (a process writing the output's PNG), timed around the process.
            shots = []
            for _ in range(calls + 1):
                start = time.perf_counter()
                subprocess.run(["grim", str(work / "grim.png")], env=desktop.env, check=True,
                               capture_output=True, timeout=60)
                shots.append((time.perf_counter() - start) * 1000)
            yield (f"reference: grim alone in sway {WIDTH}x{HEIGHT} (process, PNG to a file)",
                   "grim", {"warmup_ms": shots[0], "warmup_status": 0, "ms": shots[1:],
                            "status": [0] * calls, "width": WIDTH, "height": HEIGHT,
                            "png_bytes": (work / "grim.png").stat().st_size})
    finally:
        if window:
            window.stop()
        desktop.stop()


# ---------------------------------------------------------------------------------------------
# ScreenCast with a real PipeWire stream: PipeWire and WirePlumber in a runtime folder of their
# own, GStreamer's SMPTE bars as the shared monitor's node, and a stand-in ScreenCast portal on a
# private bus (a trimmed copy of tests/native/screen_capture_test.cpp's, answering each request at
# once instead of 50 ms later, so the row holds our side and PipeWire's only).

SCREENCAST_STAND_IN = r"""
import json, os, socket, subprocess, sys, time
from gi.repository import Gio, GLib

runtime, node_name = sys.argv[1], sys.argv[2]
PORTAL = "/org/freedesktop/portal/desktop"
CAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
NODE = Gio.DBusNodeInfo.new_for_xml(f'''<node>
<interface name="{CAST}">
<method name="CreateSession"><arg type="a{{sv}}" direction="in"/>
<arg type="o" direction="out"/></method>
<method name="SelectSources"><arg type="o" direction="in"/><arg type="a{{sv}}" direction="in"/>
<arg type="o" direction="out"/></method>
<method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
<arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method>
<method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{{sv}}" direction="in"/>
<arg type="h" direction="out"/></method>
<property name="version" type="u" access="read"/>
<property name="AvailableSourceTypes" type="u" access="read"/>
<property name="AvailableCursorModes" type="u" access="read"/></interface>
<interface name="{REQUEST}"><method name="Close"/></interface>
<interface name="{SESSION}"><method name="Close"/></interface>
</node>''')
CAST_INFO, REQUEST_INFO, SESSION_INFO = NODE.interfaces
sessions, issued = {}, [0]

node = None
for _ in range(600):
    dump = subprocess.run(["pw-dump"], capture_output=True,
                          env=dict(os.environ, XDG_RUNTIME_DIR=runtime)).stdout
    node = next((o["id"] for o in json.loads(dump or b"[]")
                 if o.get("type", "").endswith("Node") and o.get("info")
                 and o["info"]["props"].get("node.name") == node_name), None)
    if node is not None:
        break
    time.sleep(0.1)

def element(sender):
    return sender[1:].replace(".", "_")

def respond(conn, sender, token, invocation, results):
    handle = f"{PORTAL}/request/{element(sender)}/{token}"
    conn.register_object(handle, REQUEST_INFO, on_call)
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    GLib.idle_add(lambda: conn.emit_signal(None, handle, REQUEST, "Response",
                                           GLib.Variant("(ua{sv})", (0, results))) and False)

def on_call(conn, sender, path, interface, method, params, invocation):
    if interface in (REQUEST, SESSION):
        sessions.pop(path, None)
        return invocation.return_value(None)
    args = params.unpack()
    options = args[-1]
    if method == "OpenPipeWireRemote":
        remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        remote.connect(os.path.join(runtime, "pipewire-0"))
        fds = Gio.UnixFDList.new()
        fds.append(remote.fileno())
        remote.close()
        return invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    if method == "CreateSession":
        session = f"{PORTAL}/session/{element(sender)}/{options['session_handle_token']}"
        conn.register_object(session, SESSION_INFO, on_call)
        sessions[session] = True
        return respond(conn, sender, options["handle_token"], invocation,
                       {"session_handle": GLib.Variant("s", session)})
    if method == "SelectSources":
        return respond(conn, sender, options["handle_token"], invocation, {})
    if method == "Start":
        issued[0] += 1
        return respond(conn, sender, options["handle_token"], invocation, {
            "streams": GLib.Variant("a(ua{sv})", [(node, {"source_type": GLib.Variant("u", 1)})]),
            "restore_token": GLib.Variant("s", f"token-{issued[0]}")})

def on_property(conn, sender, path, interface, name):
    values = {"version": 4, "AvailableSourceTypes": 7, "AvailableCursorModes": 7}
    return GLib.Variant("u", values[name])

def on_bus(conn, name):
    conn.register_object(PORTAL, CAST_INFO, on_call, on_property)

Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", 0, on_bus,
                 lambda conn, name: print(f"ready node {node}", flush=True),
                 lambda conn, name: sys.exit(1))
GLib.MainLoop().run()
"""


def screencast_row(calls, work, width, height, fps):
    root = Path(tempfile.mkdtemp(prefix=f"cast-{width}-", dir=work))
    runtime = root / "run"
    runtime.mkdir(mode=0o700)
    processes = []
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("DBUS_", "WAYLAND_", "XDG_", "DISPLAY"))}
    base.update(XDG_RUNTIME_DIR=str(runtime), HOME=str(root),
                XDG_CONFIG_HOME=str(root / "config"), XDG_STATE_HOME=str(root / "daemon-state"))

    def start(args, name, env=base):
        with open(root / f"{name}.log", "ab") as out:
            processes.append(Process(args, env=env, stdout=out))

    try:
        start(["pipewire"], "pipewire")
        wait_until(lambda: (runtime / "pipewire-0").exists(), timeout=20, what="PipeWire")
        start(["wireplumber"], "wireplumber")
        start(["gst-launch-1.0", "videotestsrc", "pattern=smpte", "!",
               f"video/x-raw,format=BGRx,width={width},height={height},framerate={fps}/1", "!",
               "pipewiresink", "mode=provide",
               "stream-properties=p,node.name=talvora-bench-screen,media.class=Video/Source"],
              "producer")
        bus = bus_address(runtime)
        (root / "bus.conf").write_text(BUS_CONFIG.format(address=bus))
        start(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={root / 'bus.conf'}"],
              "bus")
        wait_until(lambda: (runtime / "bus").exists(), what="the private session bus")
        (root / "portal.py").write_text(SCREENCAST_STAND_IN)
        env = dict(base, DBUS_SESSION_BUS_ADDRESS=bus)
        start([SYSTEM_PYTHON, str(root / "portal.py"), str(runtime), "talvora-bench-screen"],
              "portal", env)
        wait_until(lambda: "ready" in text_of(root / "portal.log"), timeout=90,
                   what="the stand-in portal (" + text_of(root / "portal.log")[-500:] + ")")
        if "ready node None" in text_of(root / "portal.log"):
            raise RuntimeError("the producer's node never showed: "
                               + text_of(root / "producer.log")[-500:])
        log = work / f"screencast-{width}x{height}.log"
        result = measure(dict(env, WAYLAND_DISPLAY="wayland-bench", XDG_SESSION_TYPE="wayland",
                              XDG_STATE_HOME=scratch_state(root)), calls, log)
        result["screenshot_portal_fallbacks_logged"] = text_of(log).count(
            "trying the Screenshot portal")
        return (f"ScreenCast, real PipeWire stream {width}x{height} at {fps} fps (stand-in portal)",
                f"screencast-{width}x{height}-{fps}fps", result)
    finally:
        for process in reversed(processes):
            process.stop()


# ---------------------------------------------------------------------------------------------

def summary(result: dict) -> dict:
    ok = [ms for ms, status in zip(result["ms"], result["status"]) if status == 0]
    if not ok:
        return {}
    ordered = sorted(ok)
    return {"min": ordered[0], "median": statistics.median(ordered),
            "p90": ordered[min(len(ordered) - 1, -(-9 * len(ordered) // 10) - 1)],
            "max": ordered[-1], "ok": len(ok)}


ROWS = ("x11", "x11-4k", "xwayland", "portal", "screencast", "screencast-4k", "screencast-30fps")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10, help="timed calls per path (default 10)")
    parser.add_argument("--only", help="rows to run, of: " + ",".join(ROWS) + " (default: all)",
                        default=",".join(ROWS))
    parser.add_argument("--fps", type=int, default=5,
                        help="the ScreenCast producer's frame rate (default 5; the "
                        "screencast-30fps row runs at 30)")
    parser.add_argument("--json", help="write every sample and summary here")
    parser.add_argument("--machine", default="",
                        help="the machine, for the JSON (e.g. 'VM, 2 cores, no GPU')")
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    if not LIBRARY.exists():
        sys.exit(f"{LIBRARY} not found (build the native library, or set TALVORA_BUILD_DIR)")

    work = Path(tempfile.mkdtemp(prefix="talvora-screen-bench-"))
    rows, failures = [], []
    started = datetime.now(timezone.utc)
    load_start = os.getloadavg()

    def run(generator):
        try:
            for row in generator:
                rows.append(row)
                name, _, result = row
                print(f"  done: {name}", file=sys.stderr, flush=True)
        except Exception as error:  # one path's failure leaves the others' figures
            failures.append(str(error))
            print(f"  failed: {error}", file=sys.stderr, flush=True)

    sizes = [(WIDTH, HEIGHT)] * ("x11" in wanted) + [(3840, 2160)] * ("x11-4k" in wanted)
    run(x11_rows(args.calls, work, sizes))
    if wanted & {"xwayland", "portal"}:
        run(wayland_rows(args.calls, work, wanted))
    for key, (width, height, fps) in (("screencast", (WIDTH, HEIGHT, args.fps)),
                                      ("screencast-4k", (3840, 2160, args.fps)),
                                      ("screencast-30fps", (WIDTH, HEIGHT, 30))):
        if key in wanted:
            run(one(screencast_row, args.calls, work, width, height, fps))

    header = (f"{'path':<78} {'image':>10} {'file':>8} {'first':>7} {'min':>7} {'median':>7} "
              f"{'p90':>7} {'max':>7}")
    print(f"\n{args.calls} calls per path after one warm-up call (first); ms of wall time per "
          "call; image: the JPEG's size (file: its bytes)\n")
    print(header)
    print("-" * len(header))
    report = []
    for name, key, result in rows:
        figures = summary(result)
        image = f"{result.get('width', 0)}x{result.get('height', 0)}"
        kb = f"{result.get('jpeg_bytes', result.get('png_bytes', 0)) / 1024:.0f} KiB"
        if figures:
            times = " ".join(f"{ms:>7.1f}" for ms in (result["warmup_ms"], figures["min"],
                                                       figures["median"], figures["p90"],
                                                       figures["max"]))
            print(f"{name:<78} {image:>10} {kb:>8} {times}")
        else:
            print(f"{name:<78} every call failed: statuses {result['status']}")
        if any(result["status"]) or result["warmup_status"]:
            failures.append(f"{name}: warm-up status {result['warmup_status']}, statuses "
                            f"{result['status']}")
        if figures and figures["ok"] < len(result["ms"]):
            failed = [f"{ms:.0f}" for ms, status in zip(result["ms"], result["status"]) if status]
            print(f"{'':<4}({len(failed)} calls failed, not in the figures: statuses "
                  f"{result['status']}, taking {', '.join(failed)} ms)")
        report.append(dict(name=name, key=key, summary_ms=figures, **result))
    load_end = os.getloadavg()
    print(f"\nload average {load_start[0]:.1f} at start, {load_end[0]:.1f} at the end")
    if failures:
        print(f"{len(failures)} path(s) failed; their logs are in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps({
            "started": started.isoformat(timespec="seconds"),
            "machine": {"description": args.machine, "cpus": os.cpu_count(),
                        "kernel": platform.release(), "library": str(LIBRARY),
                        "load_start": load_start, "load_end": load_end},
            "calls": args.calls, "fps": args.fps, "rows": report, "failures": failures},
            indent=1) + "\n")


def one(function, *args):
    """A row-making call as a generator, so that run() catches its failure."""
    yield function(*args)


if __name__ == "__main__":
    main()
