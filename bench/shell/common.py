"""Shared pieces of the shell benchmarks: the private display and session bus, processes started
and stopped by PID, the memory of a process tree, and a tiny HTTP server for marker pages."""

import http.server
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end harness: Xvfb, WebDriver-driven app)

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
DEFAULT_BIN = REPO / "build" / "bench" / "src" / "talvora"


# ---------------------------------------------------------------------------------------------
# Statistics


def summary(values):
    """Median, spread (min, max, p10, p90, p99) and count of a list of numbers."""
    vals = sorted(v for v in values if v is not None)
    if not vals:
        return {"n": 0}

    def pct(p):
        if len(vals) == 1:
            return vals[0]
        k = (len(vals) - 1) * p
        lo = int(k)
        hi = min(lo + 1, len(vals) - 1)
        return vals[lo] + (vals[hi] - vals[lo]) * (k - lo)

    return {
        "n": len(vals),
        "median": statistics.median(vals),
        "mean": statistics.fmean(vals),
        "min": vals[0],
        "max": vals[-1],
        "p10": pct(0.10),
        "p90": pct(0.90),
        "p99": pct(0.99),
        "stdev": statistics.stdev(vals) if len(vals) > 1 else 0.0,
    }


def fmt(s, unit="", digits=1):
    if not s or s.get("n", 0) == 0:
        return "n/a"
    f = f"{{:.{digits}f}}"
    return (f"median {f.format(s['median'])}{unit} "
            f"[min {f.format(s['min'])}, p90 {f.format(s['p90'])}, max {f.format(s['max'])}] "
            f"n={s['n']}")


# ---------------------------------------------------------------------------------------------
# Processes


def _stat_fields(pid):
    raw = Path(f"/proc/{pid}/stat").read_text()
    comm = raw[raw.index("(") + 1:raw.rindex(")")]
    rest = raw[raw.rindex(")") + 2:].split()
    # rest[0] is field 3 (state); field n is rest[n - 3]
    return comm, rest


def session_pids(sid):
    """Every live process whose session id is `sid` (our children run in their own session)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            comm, rest = _stat_fields(int(entry))
        except (OSError, ValueError):
            continue
        if int(rest[6 - 3]) == sid and rest[0] != "Z":
            out.append(int(entry))
    return sorted(out)


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            _, rest = _stat_fields(pid)
            total += int(rest[14 - 3]) + int(rest[15 - 3])
        except (OSError, ValueError):
            pass
    return total


def process_name(pid):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        return Path(exe).name
    except OSError:
        try:
            return _stat_fields(pid)[0]
        except OSError:
            return "?"


def smaps_rollup(pid):
    """RSS and PSS in kB of one process, from /proc/<pid>/smaps_rollup."""
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].endswith(":") and parts[-1] == "kB":
            values[parts[0][:-1]] = int(parts[1])
    return {"rss_kb": values.get("Rss", 0), "pss_kb": values.get("Pss", 0)}


def resident_frames(pid):
    """The physical page frames a process has resident (needs root for /proc/<pid>/pagemap to
    show frame numbers). Only mappings with resident pages are read."""
    ranges = []
    current = None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split(" ", 1)[0]
        if "-" in head and not line.startswith(("Rss", "Pss")) and head[0] in "0123456789abcdef":
            try:
                lo, hi = (int(x, 16) for x in head.split("-"))
                current = (lo, hi)
                continue
            except ValueError:
                pass
        if line.startswith("Rss:") and current and int(line.split()[1]) > 0:
            ranges.append(current)
    frames = set()
    page = os.sysconf("SC_PAGE_SIZE")
    fd = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
    try:
        for lo, hi in ranges:
            for start in range(lo, hi, page * 65536):
                end = min(hi, start + page * 65536)
                data = os.pread(fd, (end - start) // page * 8, start // page * 8)
                for (entry,) in struct.iter_unpack("<Q", data):
                    if entry >> 63 & 1:
                        frames.add(entry & ((1 << 55) - 1))
    finally:
        os.close(fd)
    if frames == {0}:  # frame numbers hidden: not root
        return None
    return frames


def other_webkit_processes(sid):
    """Processes outside the session that map WebKit's libraries (another WebKit app, a test
    run): they share pages with the session and so lower its PSS."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(_stat_fields(int(entry))[1][6 - 3]) == sid:
                continue
            with open(f"/proc/{entry}/maps") as maps:
                if "libwebkit2gtk" in maps.read():
                    count += 1
        except (OSError, ValueError):
            continue
    return count


def tree_memory(sid):
    """Memory of every process of a session: per process and totalled (MB = 1024 kB).

    PSS divides each shared page among every process on the machine that maps it, so it falls
    when other programs using the same libraries run (another WebKit app, a test run). The
    `alone_mb` figure is what the session's PSS total would be with no other process sharing
    its pages: the number of distinct physical pages the session has resident."""
    procs = []
    frames = set()
    frames_ok = True
    for pid in session_pids(sid):
        try:
            m = smaps_rollup(pid)
        except OSError:
            continue
        procs.append({"pid": pid, "name": process_name(pid), **m})
        if frames_ok:
            try:
                f = resident_frames(pid)
            except OSError:
                f = None
            if f is None:
                frames_ok = False
            else:
                frames |= f
    page_kb = os.sysconf("SC_PAGE_SIZE") / 1024.0
    return {
        "other_webkit_processes": other_webkit_processes(sid),
        "processes": procs,
        "rss_mb": sum(p["rss_kb"] for p in procs) / 1024.0,
        "pss_mb": sum(p["pss_kb"] for p in procs) / 1024.0,
        "alone_mb": len(frames) * page_kb / 1024.0 if frames_ok else None,
    }


def wait_quiet(sid, min_wait=1.5, window=1.0, max_wait=15.0, max_ticks=2):
    """Waits until the session's processes stop using the CPU: at most `max_ticks` clock ticks
    over `window` seconds, after at least `min_wait` seconds. Returns the seconds waited."""
    start = time.monotonic()
    time.sleep(min_wait)
    history = []
    while True:
        now = time.monotonic()
        history.append((now, cpu_ticks(session_pids(sid))))
        while history and now - history[0][0] > window + 0.01:
            history.pop(0)
        if len(history) >= 2 and history[-1][0] - history[0][0] >= window - 0.3:
            if history[-1][1] - history[0][1] <= max_ticks:
                return now - start
        if now - start > max_wait:
            return now - start
        time.sleep(0.25)


class Spawned(harness.Process):
    """A program started in its own session (so its helpers can be found by session id) and
    stopped by PID: the leader first, then any helper still alive."""

    def __init__(self, args, env, log_path):
        self.log = open(log_path, "wb")
        self.exec_epoch = time.time()
        super().__init__(args, env=env, stdout=self.log)

    def stop(self, timeout=5.0):
        helpers = [p for p in session_pids(self.pid) if p != self.pid]
        super().stop(timeout)
        deadline = time.monotonic() + timeout
        for pid in helpers:
            while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
                try:
                    if _stat_fields(pid)[1][0] == "Z":
                        break
                except OSError:
                    break
                time.sleep(0.05)
            if Path(f"/proc/{pid}").exists():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.log.close()


# ---------------------------------------------------------------------------------------------
# Environment


class Session:
    """A private Xvfb and a private D-Bus session bus for the whole benchmark run."""

    def __init__(self, width=1920, height=1080):
        self.root = Path(tempfile.mkdtemp(prefix="talvora-bench-"))
        self.xserver = harness.XServer(width, height)
        out = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
             "--nopidfile"],
            capture_output=True, text=True, check=True, env=self._base_env())
        lines = out.stdout.split()
        self.bus_address, self.bus_pid = lines[0], int(lines[1])

    def _base_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env.update(self.xserver.env())
        env["NO_AT_BRIDGE"] = "1"
        return env

    def env_for(self, name):
        """The home and XDG directories of a program: private to this benchmark run and kept
        across the program's runs, like a user launching it again (caches such as GStreamer's
        plugin registry are warm after the first, unmeasured, run)."""
        home = self.root / name
        (home / "run").mkdir(mode=0o700, parents=True, exist_ok=True)
        env = harness.private_env(home, home / "run", **self.xserver.env(), NO_AT_BRIDGE="1",
                                  DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        return env, home

    def stop(self):
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.xserver.stop()
        shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Marker pages

MARKER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>marker</title>
<script>
(function () {
  var t = performance.timeOrigin + performance.now();
  var x = new XMLHttpRequest();
  x.open("GET", "/mark?run=%(run)s&t=" + t + "&origin=" + performance.timeOrigin, true);
  x.send();
})();
</script></head>
<body><p>marker page</p></body></html>
"""


class MarkerServer:
    """Serves /page?run=ID (the marker page) and records /mark?run=ID&t=EPOCH_MS reports, with
    the server's own epoch arrival times of both requests."""

    def __init__(self):
        self.events = {}
        self.cond = threading.Condition()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                arrival = time.time()
                url = urllib.parse.urlsplit(self.path)
                q = dict(urllib.parse.parse_qsl(url.query))
                run = q.get("run", "")
                if url.path == "/page":
                    body = (MARKER_PAGE % {"run": run}).encode()
                    server._record(run, "page_request", arrival)
                    self._send(200, "text/html; charset=utf-8", body)
                elif url.path == "/mark":
                    server._record(run, "mark_arrival", arrival)
                    server._record(run, "first_script", float(q.get("t", "nan")) / 1000.0)
                    server._record(run, "time_origin", float(q.get("origin", "nan")) / 1000.0)
                    self._send(204, "text/plain", b"")
                else:
                    self._send(404, "text/plain", b"not found")

            def _send(self, code, ctype, body):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def _record(self, run, key, value):
        with self.cond:
            self.events.setdefault(run, {}).setdefault(key, value)
            self.cond.notify_all()

    def url(self, run):
        return f"http://127.0.0.1:{self.port}/page?run={run}"

    def wait_mark(self, run, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while "first_script" not in self.events.get(run, {}):
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return dict(self.events[run])

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_json(path, data):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(json.dumps(data, indent=2, sort_keys=True))
