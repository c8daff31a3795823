#!/usr/bin/python3
"""Soak benchmark: does a long interview session stay flat in memory?

The real app (build/dev) is signed in, starts a full session (system audio starts by itself) and
the microphone is switched on through the page; the recognition stand-in then plays a scripted
interview (bench/soak/conversation.py) on both streams: a question every 60/K seconds, the
candidate answering at length in between, the backend stand-in streaming every answer over most
of the time to the next question. Every minute the PSS of the app's processes (the UI process,
WebKit's web and network processes: the app's descendants) is read from
/proc/PID/smaps_rollup.

Reported: PSS at rest (signed in, before the session), during the session, per process and
in total, the growth per hour after the first ten minutes (least-squares slope of the total PSS
over minutes 10..N; target under 10 MB per hour) and the peak; and, for comparison, WebKitGTK's
MiniBrowser at rest showing the page's bundle and a copy of what the app showed at rest.

    /usr/bin/python3 bench/soak/run.py [--minutes 60] [--density 4]
                                       [--json bench/soak/results/latest.json]
"""

from __future__ import annotations

import argparse
import datetime
import functools
import http.server
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench" / "shell"))
sys.path.insert(0, str(HERE))

import common  # noqa: E402  (bench/shell: smaps, distinct pages, MiniBrowser, quiet waits)
import conversation  # noqa: E402
from harness import App, Process, XServer, private_env, wait_until  # noqa: E402
from interview_helpers import (Interview, Keyring, Pulse, callback_url, dev_stack,  # noqa: E402
                               page_text, set_balance)

TARGET_GROWTH_MB_PER_HOUR = 10.0
SLOPE_FROM_MINUTE = 10
ROLES = (("app", "talvora"), ("web", "WebKitWebProcess"), ("network", "WebKitNetworkProcess"))
MB = 1024.0  # kB per MB

# What the page holds, read once a minute (a handful of numbers; nothing is kept in the page).
PAGE_FIGURES = r"""
const q = (s) => document.querySelector(s);
const text = (s) => { const e = q(s); return e ? e.textContent.length : 0; };
return {
  nodes: document.getElementsByTagName('*').length,
  transcript_chars: text('.transcript-text'),
  answer_chars: text('[data-testid=answer-text]'),
  chips_shown: document.querySelectorAll('[data-testid=question-chip]').length,
  live: !![...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'AI Answer'),
};
"""


# ---------------------------------------------------------------------------------------------
# Memory of a process tree


def _ppid_map() -> dict[int, int]:
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(common._stat_fields(int(entry))[1][4 - 3])
            except (OSError, ValueError, IndexError):
                pass
    return parents


def descendants(root: int) -> list[int]:
    parents = _ppid_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        kids = [p for p, pp in parents.items() if pp == pid]
        out += kids
        todo += kids
    return sorted(out)


def rollup(pid: int) -> dict:
    """The figures of /proc/PID/smaps_rollup, in kB."""
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].endswith(":") and parts[-1] == "kB":
            values[parts[0][:-1]] = int(parts[1])
    return {"rss_kb": values.get("Rss", 0), "pss_kb": values.get("Pss", 0),
            "pss_anon_kb": values.get("Pss_Anon", 0), "pss_file_kb": values.get("Pss_File", 0),
            "private_kb": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0),
            "swap_kb": values.get("Swap", 0)}


def role_of(name: str) -> str:
    return next((role for role, proc in ROLES if name == proc), name)


def other_webkit_processes(own: set[int]) -> int:
    """Processes outside `own` that map WebKit (another app, a test run): they share pages with
    the app and lower its PSS."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in own:
            try:
                with open(f"/proc/{entry}/maps") as maps:
                    if "libwebkit2gtk" in maps.read():
                        count += 1
            except OSError:
                continue
    return count


def tree_sample(pids: list[int], distinct: bool = True) -> dict:
    """PSS (and more) of every live process of `pids`, per role and in total, in MB; with
    `distinct`, the distinct physical pages they have resident (independent of other processes
    sharing them; needs root)."""
    procs, frames, frames_ok = [], set(), distinct
    for pid in pids:
        try:
            figures = rollup(pid)
            name = common.process_name(pid)
        except OSError:
            continue
        procs.append({"pid": pid, "name": name, "role": role_of(name), **figures})
        if frames_ok:
            try:
                f = common.resident_frames(pid)
            except OSError:
                f = None
            if f is None:
                frames_ok = False
            else:
                frames |= f
    roles: dict[str, dict] = {}
    for p in procs:
        r = roles.setdefault(p["role"], {"pss_mb": 0.0, "pss_anon_mb": 0.0, "rss_mb": 0.0,
                                         "processes": 0})
        r["pss_mb"] += p["pss_kb"] / MB
        r["pss_anon_mb"] += p["pss_anon_kb"] / MB
        r["rss_mb"] += p["rss_kb"] / MB
        r["processes"] += 1
    page_kb = os.sysconf("SC_PAGE_SIZE") / 1024.0
    return {
        "processes": procs,
        "roles": roles,
        "pss_mb": sum(p["pss_kb"] for p in procs) / MB,
        "pss_anon_mb": sum(p["pss_anon_kb"] for p in procs) / MB,
        "rss_mb": sum(p["rss_kb"] for p in procs) / MB,
        "swap_mb": sum(p["swap_kb"] for p in procs) / MB,
        "distinct_mb": len(frames) * page_kb / MB if frames_ok else None,
        "other_webkit_processes": other_webkit_processes(set(pids)),
    }


def wait_quiet(pids_of, min_wait=3.0, window=2.0, max_wait=60.0, max_ticks=4) -> float:
    """Waits until the processes stop using the CPU (at most `max_ticks` clock ticks over
    `window` s); the seconds waited."""
    start = time.monotonic()
    time.sleep(min_wait)
    history = []
    while True:
        now = time.monotonic()
        history.append((now, common.cpu_ticks(pids_of())))
        while history and now - history[0][0] > window + 0.01:
            history.pop(0)
        if history[-1][0] - history[0][0] >= window - 0.3 and \
                history[-1][1] - history[0][1] <= max_ticks:
            return now - start
        if now - start > max_wait:
            return now - start
        time.sleep(0.25)


def slope_per_hour(points: list[tuple[float, float]]) -> float | None:
    """Least-squares slope of (minute, MB) points, in MB per hour."""
    if len(points) < 2:
        return None
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    return sum((x - mx) * (y - my) for x, y in points) / sxx * 60.0


# ---------------------------------------------------------------------------------------------
# The recognition stand-in in scripted mode


class ScriptedRecognition:
    """The recognition stand-in over TLS, recognising nothing (--no-recognize): results come only
    from conversation files played through its control socket."""

    def __init__(self, root: Path):
        certs = root / "certs"
        subprocess.run(["sh", str(REPO / "devservices/recognition/make_cert.sh"), str(certs)],
                       check=True, capture_output=True, timeout=60)
        port_file = root / "recognition.port"
        self.record = root / "recognition.jsonl"
        self.control = root / "recognition.sock"
        self.log = root / "recognition.log"
        with open(self.log, "wb") as log:
            self.process = Process(
                ["/usr/bin/python3", str(REPO / "devservices/recognition/server.py"),
                 "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
                 "--port", "0", "--port-file", str(port_file), "--record", str(self.record),
                 "--no-recognize", "--control", str(self.control)], stdout=log)
        port = wait_until(lambda: port_file.exists() and port_file.read_text().strip(),
                          timeout=60, what="the recognition stand-in")
        self.env = {"TALVORA_DEV_CA_FILE": str(certs / "ca.pem"),
                    "TALVORA_DEV_DEEPGRAM_HOST": f"localhost:{port}"}

    def command(self, line: str, timeout: float = 30.0) -> str:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(str(self.control))
            sock.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode().strip()

    def stop(self):
        self.process.stop()


class RecordFollower:
    """Follows the stand-in's record file: connections opened and gone, and the scripted
    results sent, skipped and ended."""

    def __init__(self, path: Path):
        self.path = path
        self.offset = 0
        self.opened: list[int] = []
        self.gone: set[int] = set()
        self.counts = {"script-result": 0, "script-skip": 0, "script-end": 0, "idle-close": 0}
        self.skips: list[dict] = []
        self.late_ms: list[float] = []  # how late each scripted result went out

    def poll(self) -> None:
        if not self.path.exists():
            return
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for raw in data[:end].splitlines():
            if b'"frame"' in raw[:40]:
                continue  # one per audio frame: most of the file
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            kind = event.get("event")
            if kind == "open":
                self.opened.append(event["conn"])
            elif kind == "gone":
                self.gone.add(event["conn"])
            elif kind in self.counts:
                self.counts[kind] += 1
                if kind == "script-result" and isinstance(event.get("late_ms"), (int, float)):
                    self.late_ms.append(event["late_ms"])
                if kind == "script-skip" and len(self.skips) < 20:
                    self.skips.append(event)

    def live(self) -> list[int]:
        self.poll()
        return [c for c in self.opened if c not in self.gone]


# ---------------------------------------------------------------------------------------------
# Answers: paced to stream most of the time, and timed


class AnswerPace:
    """Paces the backend stand-in's streamed answers through its stream-delay setting so that
    an answer streams for about `seconds` (from the lengths of the latest answers), and reads
    when each one streamed from the answers it records. The backend runs in this process
    (devservices/common/stack.py)."""

    RECENT = 8  # answers the pace is taken from

    def __init__(self, backend, seconds: float, first_guess_bytes: int = 700):
        self.backend = backend
        self.seconds = seconds
        self._set(first_guess_bytes)

    def _answers(self) -> list[dict]:
        with self.backend.lock:
            return [dict(r) for r in self.backend.streams if r["path"] == "/api/generate-response"]

    def _set(self, answer_bytes: float) -> None:
        chunks = max(1.0, answer_bytes / self.backend.stream_chunk)
        self.backend.stream_delay = max(0.0, (self.seconds - self.backend.first_byte_delay) / chunks)

    def adjust(self) -> None:
        recent = self._answers()[-self.RECENT:]
        if recent:
            self._set(statistics.median(len(r["text"].encode()) for r in recent))

    def figures(self, since: float, until: float) -> dict:
        """Answers started in [since, until] (epoch seconds), how they ended, and the share of
        that time during which one was streaming."""
        answers = self._answers()
        started = [r for r in answers if since <= r["started"] <= until]
        spans = sorted((max(r["started"] + self.backend.first_byte_delay, since),
                        min(r["ended"] if r["ended"] is not None else until, until))
                       for r in answers if r["ended"] is None or r["ended"] > since)
        covered, reach = 0.0, since
        for a, b in spans:
            a = max(a, reach)
            if b > a:
                covered += b - a
                reach = b
        return {"started": len(started),
                "complete": sum(1 for r in started if r["outcome"] == "complete"),
                "aborted": sum(1 for r in started if r["outcome"] == "aborted"),
                "bytes": sum(len(r["text"].encode()) for r in started),
                "stream_delay_s": self.backend.stream_delay,
                "streaming_share": covered / (until - since) if until > since else None}


# ---------------------------------------------------------------------------------------------
# The interview


class SoakInterview(Interview):
    """An Interview (tests/e2e/interview_helpers.py) whose recognition stand-in is scripted and
    whose account holds `credits`."""

    def __init__(self, credits: int):  # in place of Interview's own set-up, not after it
        self.root = Path(tempfile.mkdtemp(prefix="talvora-soak-"))
        self.parts = []
        try:
            self.xserver = self._keep(XServer(width=1280, height=800, compositor=True))
            self.pulse = self._keep(Pulse(self.root))
            self.recognition = self._keep(ScriptedRecognition(self.root))
            self.keyring = self._keep(Keyring(self.root / "keyring"))
            self.stack = self._keep(wait_until(dev_stack, timeout=300, interval=1.0,
                                               what="the stand-ins' development ports"))
            set_balance(self.stack.backend_url, credits)
            env = {"DBUS_SESSION_BUS_ADDRESS": self.keyring.address, **self.pulse.env,
                   **self.recognition.env}
            self.app = self._keep(App(self.xserver, extra_env=env,
                                      args=[callback_url(self.stack.website_url)]))
            wait_until(lambda: f"{credits} Credits" in page_text(self.app), timeout=60,
                       what="the signed-in setup panel")
        except BaseException:
            self.stop()
            raise

    def app_pids(self) -> list[int]:
        """The UI process and its descendants (WebKit's web and network processes)."""
        binary = os.path.realpath(os.environ["TALVORA_BIN"])
        for pid in descendants(self.app.driver.service.process.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    return [pid] + descendants(pid)
            except OSError:
                continue
        return []

    def mic_on(self) -> None:
        def off():
            b = self.app.driver.execute_script(
                "return [...document.querySelectorAll('button')].find(b => b.textContent.trim()"
                " === 'Mic') || null")
            return b if b is not None and b.get_attribute("aria-pressed") != "true" else None

        off().click()
        wait_until(lambda: off() is None, timeout=30, what="the microphone on")


# ---------------------------------------------------------------------------------------------
# MiniBrowser at rest


class Folder:
    """A folder served over HTTP on loopback."""

    def __init__(self, root: Path):
        handler = functools.partial(_QuietHandler, directory=str(root))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def minibrowser_at_rest(xserver: XServer, bus: str, url: str, home: Path, samples: int) -> dict:
    (home / "run").mkdir(mode=0o700, parents=True, exist_ok=True)
    env = private_env(home, home / "run", **xserver.env(), NO_AT_BRIDGE="1",
                      DBUS_SESSION_BUS_ADDRESS=bus)
    proc = common.Spawned([common.MINIBROWSER, url], env, home / "out.log")
    try:
        pids = lambda: common.session_pids(proc.pid)  # noqa: E731
        settle = wait_quiet(pids, min_wait=5.0)
        runs = []
        for i in range(samples):
            if i:
                time.sleep(5)
            runs.append(tree_sample(pids()))
        if not any(p["role"] == "web" for p in runs[-1]["processes"]):
            raise RuntimeError(f"MiniBrowser has no web process; see {home / 'out.log'}")
        return {"url": url, "settle_s": settle, **rest_summary(runs)}
    finally:
        proc.stop()


def rest_summary(runs: list[dict]) -> dict:
    """The median of a few samples at rest, per role and in total."""
    roles = sorted({r for run in runs for r in run["roles"]})
    return {
        "samples": runs,
        "pss_mb": statistics.median(r["pss_mb"] for r in runs),
        "pss_anon_mb": statistics.median(r["pss_anon_mb"] for r in runs),
        "rss_mb": statistics.median(r["rss_mb"] for r in runs),
        "distinct_mb": (statistics.median(r["distinct_mb"] for r in runs)
                        if all(r["distinct_mb"] is not None for r in runs) else None),
        "roles_pss_mb": {role: statistics.median(r["roles"].get(role, {}).get("pss_mb", 0.0)
                                                 for r in runs) for role in roles},
        "other_webkit_processes": max(r["other_webkit_processes"] for r in runs),
    }


def page_snapshot(app, folder: Path) -> Path:
    """What the page shows, without its scripts, beside a copy of the page's files (its
    stylesheets and fonts load as in the app)."""
    built = Path(os.environ["TALVORA_BIN"]).parents[1] / "ui" / "dist"  # build/<preset>/ui/dist
    dist = built if built.is_dir() else REPO / "ui" / "dist"
    if dist.is_dir():
        shutil.copytree(dist, folder, dirs_exist_ok=True)
    html = app.driver.execute_script("return document.documentElement.outerHTML")
    html = re.sub(r"<script\b[^>]*>.*?</script>", "", html, flags=re.S | re.I)
    html = html.replace("app://main/", "/")
    (folder / "rest-snapshot.html").write_text("<!doctype html>\n" + html)
    return folder


# ---------------------------------------------------------------------------------------------
# The run


def play_file(folder: Path, name: str, events: list[dict]) -> Path:
    path = folder / name
    conversation.write(str(path), events)
    return path


def log_line(start: float, text: str) -> None:
    print(f"{time.monotonic() - start:8.1f}s  {text}", flush=True)


def sample_line(s: dict) -> str:
    roles = s["memory"]["roles"]
    per = "  ".join(f"{role} {roles.get(role, {}).get('pss_mb', 0.0):6.1f}" for role, _ in ROLES)
    distinct = s["memory"]["distinct_mb"]
    page = s.get("page") or {}
    ans = s.get("answers") or {}
    return (f"minute {s['minute']:5.1f}: PSS {s['memory']['pss_mb']:6.1f} MB ({per})"
            + (f", distinct {distinct:6.1f} MB" if distinct is not None else "")
            + f", other WebKit processes {s['memory']['other_webkit_processes']}"
            + (f" | page: {page.get('nodes')} nodes, transcript {page.get('transcript_chars')} chars"
               if page else "")
            + (f" | answers {ans.get('started')} ({ans.get('complete')} whole), streaming "
               f"{100 * (ans.get('streaming_share') or 0):.0f}% of the minute" if ans else ""))


def run(opts) -> dict:
    t_begin = time.monotonic()
    minutes, density = opts.minutes, opts.density
    period = 60.0 / density
    events, talk = conversation.conversation(minutes, density, opts.seed)
    credits = math.ceil(minutes / 30) + 3  # one per half hour started, and to spare
    report = {
        "when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "binary": os.environ["TALVORA_BIN"],
        "webkitgtk": subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwebkit2gtk-4.1-0"],
                                    capture_output=True, text=True).stdout,
        "cpus": os.cpu_count(),
        "load_average_at_start": os.getloadavg(),
        "options": {"minutes": minutes, "density": density, "seed": opts.seed,
                    "answer_seconds": opts.answer_seconds or 0.8 * period,
                    "sample_every_s": opts.sample_every},
        "conversation": {k: v for k, v in talk.items() if k != "question_texts"},
        "complete": False,
    }

    def save():
        if opts.json:
            common.write_json(opts.json, report)

    print(f"talvora: {report['binary']}\nload average at start: "
          + " ".join(f"{x:.2f}" for x in report["load_average_at_start"]))
    print(f"conversation: {talk['questions']} questions ({density:g} a minute), "
          f"{talk['answers']} answer utterances ({talk['barge_ins']} starting before the question "
          f"ends, {talk['run_ons']} running on into the next one), "
          f"{talk['events']} results over {talk['length_s'] / 60:.1f} min")

    interview = SoakInterview(credits)
    pace = AnswerPace(interview.stack.backend, report["options"]["answer_seconds"])
    follower = RecordFollower(interview.recognition.record)
    pids = interview.app_pids
    try:
        log_line(t_begin, f"signed in ({credits} credits); processes: "
                 + ", ".join(f"{common.process_name(p)} {p}" for p in pids()))

        # At rest: signed in, the setup panel showing, nothing running.
        settle = wait_quiet(pids)
        rest_runs = []
        for i in range(opts.rest_samples):
            if i:
                time.sleep(10)
            rest_runs.append(tree_sample(pids()))
        report["rest"] = {"settle_s": settle, **rest_summary(rest_runs)}
        snapshot = page_snapshot(interview.app, interview.root / "page")
        log_line(t_begin, f"at rest: PSS {report['rest']['pss_mb']:.1f} MB ("
                 + ", ".join(f"{k} {v:.1f}" for k, v in report["rest"]["roles_pss_mb"].items())
                 + f"), idle after {settle:.1f} s")

        # The session: full, system audio on by itself, the microphone through the page.
        interview.start_session()
        follower.poll()
        system_conn = wait_until(lambda: follower.live() and follower.live()[0], timeout=60,
                                 what="the system audio's recognition connection")
        interview.mic_on()
        mic_conn = wait_until(lambda: next((c for c in follower.live() if c != system_conn),
                                           None), timeout=60,
                              what="the microphone's recognition connection")
        conns = {"system": system_conn, "mic": mic_conn}
        log_line(t_begin, f"session live: system audio on connection {system_conn}, "
                 f"microphone on {mic_conn}")
        whole = play_file(interview.root, "conversation.jsonl", events)
        reply = interview.recognition.command(f"play {whole} system={system_conn} mic={mic_conn}")
        if reply != "ok":
            raise RuntimeError(f"the recognition stand-in refused the conversation: {reply!r} "
                               f"(see {interview.recognition.log})")
        t0, epoch0 = time.monotonic(), time.time()
        report["setup_s"] = t0 - t_begin
        log_line(t_begin, f"playing {talk['questions']} questions over {minutes:g} min")

        samples = []
        report["session"] = {"samples": samples, "connections": conns, "replays": []}
        last = epoch0
        k = 0
        while True:
            due = t0 + k * opts.sample_every
            if due > t0 + minutes * 60 + 0.5:
                break
            while time.monotonic() < due:
                time.sleep(min(5.0, max(0.0, due - time.monotonic())))
                pace.adjust()
            now, epoch = time.monotonic(), time.time()
            memory = tree_sample(pids())
            if not any(p["role"] == "app" for p in memory["processes"]):
                raise RuntimeError(f"the app is gone; see {interview.app.log_path}")
            page = interview.app.driver.execute_script(PAGE_FIGURES)
            follower.poll()
            sample = {"minute": (now - t0) / 60.0, "memory": memory, "page": page,
                      "answers": pace.figures(last, epoch) if k else None,
                      "recognition": dict(follower.counts)}
            samples.append(sample)
            log_line(t_begin, sample_line(sample))
            if not page.get("live"):
                raise RuntimeError("the live view closed: the session ended early")
            _replace_lost_connections(interview, follower, conns, events, now - t0,
                                      report["session"]["replays"], t_begin)
            last = epoch
            k += 1
            save()
        report["session"]["answers"] = pace.figures(epoch0, last)
        report["session"]["recognition"] = dict(follower.counts)
        report["session"]["skipped_results"] = follower.skips
        report["session"]["results_late_ms"] = common.summary(follower.late_ms)
        report["session_s"] = last - epoch0

        # MiniBrowser at rest, alone (the app stopped first: shared pages would lower both).
        gone = pids()
        interview.app.stop()
        wait_until(lambda: not any(Path(f"/proc/{p}").exists() for p in gone), timeout=30,
                   what="the app's processes to end")
        served = Folder(snapshot)
        try:
            report["minibrowser"] = {}
            for label, path in (("bundle", "index.html"), ("rest_snapshot", "rest-snapshot.html")):
                if not (snapshot / path).exists():
                    continue
                report["minibrowser"][label] = minibrowser_at_rest(
                    interview.xserver, interview.keyring.address, f"{served.url}/{path}",
                    interview.root / f"minibrowser-{label}", opts.rest_samples)
                m = report["minibrowser"][label]
                log_line(t_begin, f"MiniBrowser at rest ({label}): PSS {m['pss_mb']:.1f} MB ("
                         + ", ".join(f"{k} {v:.1f}" for k, v in m["roles_pss_mb"].items()) + ")")
        finally:
            served.stop()
    finally:
        interview.stop()
    report["load_average_at_end"] = os.getloadavg()
    report["total_s"] = time.monotonic() - t_begin
    report["summary"] = summarize(report)
    report["complete"] = True
    save()
    return report


def _replace_lost_connections(interview, follower, conns, events, elapsed, replays, t_begin):
    """A recognition connection the app made again (after a drop) takes over the rest of its
    stream's part of the conversation."""
    live = follower.live()
    for stream, conn in list(conns.items()):
        if conn in live:
            continue
        fresh = [c for c in live if c not in conns.values()]
        if not fresh:
            continue
        conns[stream] = fresh[0]
        rest = [dict(e, at=round(e["at"] - elapsed, 3)) for e in events
                if e["stream"] == stream and e["at"] > elapsed + 0.5]
        path = play_file(interview.root, f"rest-{stream}-{len(replays)}.jsonl", rest)
        reply = interview.recognition.command(
            f"play {path} system={conns['system']} mic={conns['mic']}")
        replays.append({"stream": stream, "conn": fresh[0], "lost": conn, "at_s": elapsed,
                        "reply": reply})
        log_line(t_begin, f"{stream} connection {conn} gone; connection {fresh[0]} takes the "
                 f"rest of its part: {reply}")


# ---------------------------------------------------------------------------------------------
# Figures


def summarize(report: dict) -> dict:
    samples = report["session"]["samples"]
    minutes = report["options"]["minutes"]
    roles = [role for role, _ in ROLES] + sorted(
        {r for s in samples for r in s["memory"]["roles"]} - {role for role, _ in ROLES})

    def series(key, role=None):
        out = []
        for s in samples:
            m = s["memory"]
            v = m["roles"].get(role, {}).get("pss_mb", 0.0) if role else m[key]
            if v is not None:
                out.append((s["minute"], v))
        return out

    def late(points):
        return [(x, y) for x, y in points if x >= SLOPE_FROM_MINUTE - 0.05]

    def stats(points):
        if not points:
            return None
        ys = [y for _, y in points]
        peak = max(points, key=lambda p: p[1])
        return {"start": ys[0], "median": statistics.median(ys), "end": ys[-1],
                "peak": peak[1], "peak_minute": peak[0],
                "growth_mb_per_hour": slope_per_hour(late(points)),
                "whole_run_mb_per_hour": slope_per_hour(points)}

    per_role = {role: stats(series(None, role)) for role in roles}
    total = stats(series("pss_mb"))
    growth = total["growth_mb_per_hour"] if total else None
    out = {
        "rest_pss_mb": {**report["rest"]["roles_pss_mb"], "total": report["rest"]["pss_mb"]},
        "session_pss_mb": {**per_role, "total": total},
        "session_pss_anon_mb": stats(series("pss_anon_mb")),
        "session_distinct_mb": stats(series("distinct_mb")),
        "growth_mb_per_hour": growth,
        "growth_window_minutes": [SLOPE_FROM_MINUTE, minutes] if minutes > SLOPE_FROM_MINUTE
        else None,
        "growth_samples": len(late(series("pss_mb"))),
        "target_mb_per_hour": TARGET_GROWTH_MB_PER_HOUR,
        "meets_target": growth is not None and growth < TARGET_GROWTH_MB_PER_HOUR,
        "peak_pss_mb": total["peak"] if total else None,
        "other_webkit_processes_max": max(s["memory"]["other_webkit_processes"]
                                          for s in samples),
        "answers": report["session"].get("answers"),
        "recognition": report["session"].get("recognition"),
        "results_late_ms": report["session"].get("results_late_ms"),
        "minibrowser_rest_pss_mb": {label: {**m["roles_pss_mb"], "total": m["pss_mb"]}
                                    for label, m in report.get("minibrowser", {}).items()},
    }
    return out


def print_table(report: dict) -> None:
    s = report["summary"]
    roles = [r for r in s["session_pss_mb"] if r != "total"]
    names = dict(ROLES)

    def f(v, digits=1):
        return f"{v:.{digits}f}" if isinstance(v, (int, float)) else "-"

    head = f"{'PSS, MB':26} {'at rest':>8} {'start':>8} {'median':>8} {'end':>8} {'peak':>8} " \
           f"{'MB/h ≥10':>9} {'MB/h all':>9}"
    print("\n== Memory (PSS from smaps_rollup; session sampled every "
          f"{report['options']['sample_every_s']:g} s)")
    print(head)
    for role in roles + ["total"]:
        st = s["session_pss_mb"][role]
        label = "total" if role == "total" else f"{role} ({names.get(role, role)})"
        if st is None:
            continue
        print(f"{label[:26]:26} {f(s['rest_pss_mb'].get(role)):>8} {f(st['start']):>8} "
              f"{f(st['median']):>8} {f(st['end']):>8} {f(st['peak']):>8} "
              f"{f(st['growth_mb_per_hour']):>9} {f(st['whole_run_mb_per_hour']):>9}")
    for key, label in (("session_pss_anon_mb", "total, anonymous PSS"),
                       ("session_distinct_mb", "total, distinct resident")):
        st = s[key]
        if st:
            rest = report["rest"]["distinct_mb"] if key == "session_distinct_mb" else \
                report["rest"]["pss_anon_mb"]
            print(f"{label:26} {f(rest):>8} {f(st['start']):>8} {f(st['median']):>8} "
                  f"{f(st['end']):>8} {f(st['peak']):>8} {f(st['growth_mb_per_hour']):>9} "
                  f"{f(st['whole_run_mb_per_hour']):>9}")
    growth = s["growth_mb_per_hour"]
    if growth is None:
        print(f"growth after minute {SLOPE_FROM_MINUTE}: needs a run longer than "
              f"{SLOPE_FROM_MINUTE} minutes (whole-run slope above is for checking only)")
    else:
        n = s["growth_samples"]
        print(f"growth of total PSS over minutes {SLOPE_FROM_MINUTE}..{report['options']['minutes']:g}:"
              f" {growth:.1f} MB per hour; target < {TARGET_GROWTH_MB_PER_HOUR:g}: "
              f"{'meets target' if s['meets_target'] else 'MISSES target'}"
              + (f" (from only {n} samples: a run this short checks the harness, its slope is "
                 "noise)" if n < 20 else ""))
    print(f"peak total PSS: {f(s['peak_pss_mb'])} MB")
    for label, m in s["minibrowser_rest_pss_mb"].items():
        print(f"MiniBrowser at rest, {label.replace('_', ' ')}: total {m['total']:.1f} MB ("
              + ", ".join(f"{k} {v:.1f}" for k, v in m.items() if k != "total") + ")")
    a = s["answers"] or {}
    r = s["recognition"] or {}
    late = s.get("results_late_ms") or {}
    print(f"answers: {a.get('started')} streamed ({a.get('complete')} whole, {a.get('aborted')} "
          f"aborted by the page), streaming {100 * (a.get('streaming_share') or 0):.0f}% "
          f"of the session; scripted results sent {r.get('script-result')}, skipped "
          f"{r.get('script-skip')}"
          + (f", late by median {late['median']:.0f} ms, max {late['max']:.0f} ms"
             if late.get("n") else ""))
    if s["other_webkit_processes_max"]:
        print(f"note: up to {s['other_webkit_processes_max']} other processes using WebKit ran "
              "during the samples; they share library pages and lower the PSS (the distinct "
              "figure does not depend on them)")
    print("load average at start/end: "
          + " ".join(f"{x:.2f}" for x in report["load_average_at_start"]) + " / "
          + " ".join(f"{x:.2f}" for x in report["load_average_at_end"]))
    print(f"time: set-up {report['setup_s']:.0f} s, session {report['session_s'] / 60:.1f} min, "
          f"end to end {report['total_s'] / 60:.1f} min")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--minutes", type=float, default=60, help="length of the session (60)")
    ap.add_argument("--density", type=float, default=4,
                    help="questions a minute (4; the usual interview has 1)")
    ap.add_argument("--answer-seconds", type=float, default=None,
                    help="how long each answer streams (default: 0.8 of the time between "
                         "questions)")
    ap.add_argument("--sample-every", type=float, default=60.0, help="seconds between samples")
    ap.add_argument("--rest-samples", type=int, default=3,
                    help="samples at rest, 10 s apart (their median is reported)")
    ap.add_argument("--seed", type=int, default=1, help="of the generated conversation")
    ap.add_argument("--bin", default=os.environ.get("TALVORA_BIN",
                                                    str(REPO / "build" / "dev" / "src" / "talvora")),
                    help="the talvora executable (default build/dev/src/talvora)")
    ap.add_argument("--json", default=str(HERE / "results" / "latest.json"),
                    help="every sample and the summary (written after every sample too)")
    opts = ap.parse_args()
    os.environ["TALVORA_BIN"] = str(Path(opts.bin).resolve())
    if not Path(os.environ["TALVORA_BIN"]).exists():
        sys.exit(f"no executable at {os.environ['TALVORA_BIN']}; build it first")
    # A stopped run still stops everything it started (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    report = run(opts)
    print_table(report)
    if opts.json:
        print(f"\nwrote {opts.json}")


if __name__ == "__main__":
    main()
