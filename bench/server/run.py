#!/usr/bin/env python3
"""Throughput, latency and memory of talvora-server's session routes under 200 live sessions.

For each database backend (SQLite, PostgreSQL): a fresh database, one account per session (a user
has one live session at a time: starting another ends the previous one), one talvora-server, every
account signed in through the password grant and a full session started. Then, for each route,
every session's client loops that route on its own keep-alive HTTP/1.1 connection: a warm-up,
then a measured phase. Any answer other than 2xx, any timeout and any dropped connection is
counted as an error. The server's PSS and RSS come from /proc/PID/smaps_rollup.

Runs itself in a private network namespace (unshare -n) so that its port collides with nobody.
"""

import argparse
import asyncio
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEFAULT_BIN = REPO / "build/dev/server/src/main/talvora-server"
PG_BIN = Path(os.environ.get("TALVORA_POSTGRES_BIN", "/usr/lib/postgresql/15/bin"))
PORT = 8787
PASSWORD = "bench-password-123"
NOBODY = 65534


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- memory and process figures


def smaps(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in ("Rss:", "Pss:"):
                    out[parts[0][:-1].lower() + "_kib"] = int(parts[1])
    except OSError:
        pass
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Sampler(threading.Thread):
    """Peak PSS and RSS of a process, read every `every` seconds until stopped."""

    def __init__(self, pid, every=0.25):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.peak = {"pss_kib": 0, "rss_kib": 0}
        self.samples = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            m = smaps(self.pid)
            for k in self.peak:
                self.peak[k] = max(self.peak[k], m.get(k, 0))
            self.samples += 1
            self.done.wait(self.every)

    def stop(self):
        self.done.set()
        self.join()
        return dict(self.peak, samples=self.samples)


# ---------------------------------------------------------------- PostgreSQL cluster


class Postgres:
    """A private cluster owned by nobody, on a Unix socket in a temporary directory."""

    def __init__(self, fsync):
        self.dir = tempfile.mkdtemp(prefix="talvora-bench-pg-")
        os.chown(self.dir, NOBODY, NOBODY)
        self.data = f"{self.dir}/data"
        self.fsync = fsync

    def _as_owner(self, *args, **kw):
        cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *args]
        return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)

    def start(self):
        self._as_owner(str(PG_BIN / "initdb"), "-D", self.data, "-U", "talvora", "--auth=trust",
                       "-N", "-E", "UTF8", "--locale=C")
        opts = f"-k {self.dir} -c listen_addresses= -c max_connections=300"
        if not self.fsync:
            opts += " -F"
        self._as_owner(str(PG_BIN / "pg_ctl"), "-D", self.data, "-l", f"{self.dir}/server.log",
                       "-w", "-t", "120", "-o", opts, "start")
        self._as_owner(str(PG_BIN / "createdb"), "-h", self.dir, "-U", "talvora", "talvora")
        return f"postgresql:///talvora?host={self.dir}&user=talvora"

    def stop(self):
        try:
            self._as_owner(str(PG_BIN / "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- set-up through the server


def call(method, path, body=None, headers=None, source=None, timeout=60):
    """One request on its own connection (set-up only), from `source` when given."""
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    data = json.dumps(body).encode() if body is not None else None
    h = {"Content-Type": "application/json", **(headers or {})}
    conn.request(method, path, body=data, headers=h)
    r = conn.getresponse()
    text = r.read()
    conn.close()
    return r.status, text


WORDS = ("the team latency service design database queue cache request users scale region "
         "failure retry budget tradeoff consistency partition metrics incident rollout review "
         "customer product feature deadline owner test deploy monitor alert capacity cost").split()


def prose(rng, n_chars):
    out = []
    size = 0
    while size < n_chars:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, 18)))
        sentence = sentence[0].upper() + sentence[1:] + ". "
        out.append(sentence)
        size += len(sentence)
    return "".join(out)[:n_chars]


def session_setup(rng, i):
    return {
        "mode": "full",
        "company": f"Company {i}",
        "job_description": prose(rng, 2500),
        "resume_content": prose(rng, 4000),
        "extra_instructions": "Keep answers short and concrete.",
        "language": "en",
        "client_instance_id": f"bench-{i:04d}",
        "app_version": "0.1.0-bench",
    }


def message_batches(rng, session_id, count):
    """`count` request bodies of 2 to 5 messages: questions of a sentence or two, answers of a
    paragraph, as the app stores them after each exchange."""
    bodies = []
    for _ in range(count):
        msgs = []
        for k in range(rng.randint(2, 5)):
            if k % 2 == 0:
                msgs.append({"role": "interviewer", "content": prose(rng, rng.randint(80, 300)),
                             "question_detected": True})
            else:
                msgs.append({"role": "ai_response", "content": prose(rng, rng.randint(400, 1200))})
        bodies.append(json.dumps({"session_id": session_id, "messages": msgs}).encode())
    return bodies


def add_users(binary, config, n):
    """One account per session, two at a time (each hashes its password)."""
    emails = [f"bench{i:04d}@example.test" for i in range(n)]

    def add(email):
        r = subprocess.run([binary, "user", "add", email, "--credits", "3", "--config", config],
                           input=PASSWORD + "\n", text=True, capture_output=True)
        if r.returncode != 0:
            raise RuntimeError(f"user add {email}: {r.stderr.strip()}")

    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(2) as pool:
        list(pool.map(add, emails))
    return emails


def start_sessions(emails, rng):
    """Signs every account in (each from its own loopback address: the sign-in service limits
    attempts per client address) and starts a full session; returns (session_id, token) pairs."""
    setups = [session_setup(rng, i) for i in range(len(emails))]

    def one(i):
        email = emails[i]
        source = f"127.0.{1 + i // 250}.{1 + i % 250}"
        status, text = call("POST", "/auth/v1/token?grant_type=password",
                            {"email": email, "password": PASSWORD},
                            {"apikey": "dev-anon-key"}, source=source)
        if status != 200:
            raise RuntimeError(f"sign-in {email}: {status} {text[:200]!r}")
        access = json.loads(text)["access_token"]
        status, text = call("POST", "/api/session-start", setups[i],
                            {"Authorization": f"Bearer {access}"}, source=source)
        if status != 200:
            raise RuntimeError(f"session-start {email}: {status} {text[:200]!r}")
        body = json.loads(text)
        return body["session_id"], body["session_token"]

    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(2) as pool:  # each sign-in checks a password hash: CPU-bound
        return list(pool.map(one, range(len(emails))))


# ---------------------------------------------------------------- the load generator


class Stats:
    def __init__(self):
        self.latencies = []
        self.statuses = {}
        self.errors = {}  # kind -> count (non-2xx by status, timeouts, dropped connections)
        self.error_samples = []

    def error(self, kind, detail=""):
        self.errors[kind] = self.errors.get(kind, 0) + 1
        if len(self.error_samples) < 20:
            self.error_samples.append({"kind": kind, "detail": detail[:300]})


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length, chunked, close = 0, False, False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
        elif name == "connection" and "close" in value.lower():
            close = True
    if chunked:
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            body += await reader.readexactly(size + 2)
            if size == 0:
                break
    else:
        body = await reader.readexactly(length)
    return status, body, close


async def client(route, token, bodies, state, stats, timeout):
    """One session's client: its own keep-alive connection, one request at a time."""
    head = (f"POST /api/{route} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
            f"x-session-token: {token}\r\nContent-Type: application/json\r\n")
    requests = [head.encode() + b"Content-Length: %d\r\n\r\n" % len(b) + b for b in bodies]
    reader = writer = None
    i = 0
    while not state["stop"]:
        try:
            if writer is None:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", PORT), timeout)
            req = requests[i % len(requests)]
            i += 1
            t0 = time.perf_counter()
            writer.write(req)
            status, body, close = await asyncio.wait_for(read_response(reader), timeout)
            dt = time.perf_counter() - t0
            if state["measure"]:
                stats.latencies.append(dt)
                stats.statuses[status] = stats.statuses.get(status, 0) + 1
                if not 200 <= status < 300:
                    stats.error(f"http_{status}", body.decode("utf-8", "replace"))
            if close:
                writer.close()
                reader = writer = None
        except asyncio.TimeoutError:
            if state["measure"]:
                stats.error("timeout", f"no answer within {timeout} s")
            if writer:
                writer.close()
            reader = writer = None
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            if state["measure"]:
                stats.error("connection", f"{type(e).__name__}: {e}")
            if writer:
                writer.close()
            reader = writer = None
            await asyncio.sleep(0.05)
    if writer:
        writer.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values) + 0.5) - 1))
    return sorted_values[k]


async def load_phase(route, sessions, bodies_of, pid, warmup, duration, timeout):
    stats = Stats()
    state = {"stop": False, "measure": False}
    tasks = [asyncio.create_task(client(route, token, bodies_of(sid), state, stats, timeout))
             for sid, token in sessions]
    await asyncio.sleep(warmup)
    cpu0, own0 = cpu_seconds(pid), time.process_time()
    sampler = Sampler(pid)
    sampler.start()
    load_before = os.getloadavg()
    state["measure"] = True
    t0 = time.perf_counter()
    await asyncio.sleep(duration)
    state["measure"] = False
    elapsed = time.perf_counter() - t0
    peak = sampler.stop()
    cpu1, own1 = cpu_seconds(pid), time.process_time()
    load_after = os.getloadavg()
    state["stop"] = True
    await asyncio.gather(*tasks)
    lat = sorted(stats.latencies)
    ok = sum(c for s, c in stats.statuses.items() if 200 <= s < 300)
    return {
        "route": route,
        "clients": len(sessions),
        "seconds": round(elapsed, 2),
        "requests": len(lat),
        "ok": ok,
        "rps": round(ok / elapsed, 1),
        "p50_ms": round(percentile(lat, 50) * 1000, 2) if lat else None,
        "p99_ms": round(percentile(lat, 99) * 1000, 2) if lat else None,
        "max_ms": round(lat[-1] * 1000, 2) if lat else None,
        "statuses": {str(k): v for k, v in sorted(stats.statuses.items())},
        "errors": stats.errors,
        "error_total": sum(stats.errors.values()),
        "error_samples": stats.error_samples,
        "server_cpu_seconds": round(cpu1 - cpu0, 2),
        "loadgen_cpu_seconds": round(own1 - own0, 2),
        "server_peak_memory": peak,
        "server_memory_after": smaps(pid),
        "server_threads": threads(pid),
        "loadavg_before": [round(x, 2) for x in load_before],
        "loadavg_after": [round(x, 2) for x in load_after],
    }


# ---------------------------------------------------------------- one backend


def run_backend(backend, args, workdir):
    rng = random.Random(args.seed)
    pg = None
    if backend == "sqlite":
        database = f"sqlite:{workdir}/bench.db"
    else:
        pg = Postgres(fsync=not args.pg_no_fsync)
        database = pg.start()
    config = f"{workdir}/{backend}.conf"
    Path(config).write_text(
        f"listen = 127.0.0.1:{PORT}\n"
        f"public_url = http://127.0.0.1:{PORT}\n"
        f"database = {database}\n"
        f"jwt_secret = {'b' * 48}\n"
        f"recognition_secret = {'r' * 48}\n"
        + (f"io_threads = {args.io_threads}\n" if args.io_threads else "")
        + (f"blocking_threads = {args.blocking_threads}\n" if args.blocking_threads else ""))
    server = None
    server_log = open(f"{workdir}/{backend}-server.log", "w")
    result = {"backend": backend, "database": database.split("?")[0]}
    try:
        log(backend, f"adding {args.sessions} accounts")
        t = time.time()
        emails = add_users(args.bin, config, args.sessions)
        result["setup_user_add_seconds"] = round(time.time() - t, 1)
        server = subprocess.Popen([args.bin, "serve", "--config", config],
                                  stdout=server_log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while True:
            try:
                if call("GET", "/healthz", timeout=5)[0] == 200:
                    break
            except OSError:
                pass
            if server.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"the server did not come up (exit {server.poll()})")
            time.sleep(0.2)
        time.sleep(1)
        result["memory_started"] = smaps(server.pid)
        log(backend, "signing in and starting sessions")
        t = time.time()
        sessions = start_sessions(emails, rng)
        result["setup_sessions_seconds"] = round(time.time() - t, 1)
        time.sleep(args.rest)
        result["memory_at_rest"] = smaps(server.pid)
        result["threads_at_rest"] = threads(server.pid)

        batches = {sid: message_batches(rng, sid, 8) for sid, _ in sessions}
        phases = []
        for route in args.routes:
            log(backend, f"{route}: {args.warmup} s warm-up, {args.duration} s measured")
            bodies_of = (lambda sid: [b"{}"]) if route == "session-heartbeat" else batches.get
            phase = asyncio.run(load_phase(route, sessions, bodies_of, server.pid, args.warmup,
                                           args.duration, args.timeout))
            if server.poll() is not None:
                phase["server_exit"] = server.returncode
            phases.append(phase)
            log(backend, f"{route}: {phase['rps']} rps, p50 {phase['p50_ms']} ms, "
                f"p99 {phase['p99_ms']} ms, errors {phase['error_total']} {phase['errors']}")
            if server.poll() is not None:
                raise RuntimeError(f"the server exited with {server.returncode}")
            time.sleep(args.rest)
        result["phases"] = phases
        result["memory_after_load_rest"] = smaps(server.pid)
        result["server_alive"] = server.poll() is None
    finally:
        if server and server.poll() is None:
            server.terminate()
            try:
                server.wait(20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        server_log.close()
        if pg:
            pg.stop()
    text = Path(f"{workdir}/{backend}-server.log").read_text(errors="replace")
    lines = text.splitlines()
    result["server_log_lines"] = len(lines)
    result["server_log_tail"] = lines[-15:]
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--backend", choices=["sqlite", "postgres", "both"], default="both")
    p.add_argument("--sessions", type=int, default=200)
    p.add_argument("--duration", type=float, default=30, help="measured seconds per route")
    p.add_argument("--warmup", type=float, default=5)
    p.add_argument("--rest", type=float, default=5, help="seconds idle before a memory reading")
    p.add_argument("--timeout", type=float, default=10, help="per request, seconds")
    p.add_argument("--routes", nargs="+", default=["session-heartbeat", "store-messages"])
    p.add_argument("--io-threads", type=int, help="server io_threads (default: the server's)")
    p.add_argument("--blocking-threads", type=int, help="server blocking_threads")
    p.add_argument("--pg-no-fsync", action="store_true", help="PostgreSQL with fsync off")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--bin", default=os.environ.get("TALVORA_SERVER_BIN", str(DEFAULT_BIN)))
    p.add_argument("--json", default=str(Path(__file__).parent / "results/latest.json"))
    args = p.parse_args()

    if os.environ.get("TALVORA_BENCH_NETNS") != "1":
        env = dict(os.environ, TALVORA_BENCH_NETNS="1")
        cmd = "ip link set lo up && exec " + " ".join(
            subprocess.list2cmdline([x]) for x in [sys.executable, __file__, *sys.argv[1:]])
        sys.exit(subprocess.run(["unshare", "-n", "bash", "-c", cmd], env=env).returncode)

    backends = ["sqlite", "postgres"] if args.backend == "both" else [args.backend]
    report = {
        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "machine": {"cpus": os.cpu_count(), "loadavg_at_start": os.getloadavg(),
                    "kernel": os.uname().release},
        "server_binary": args.bin,
        "settings": {k: v for k, v in vars(args).items() if k not in ("json", "bin")},
        "results": [],
    }
    Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="talvora-bench-server-") as workdir:
        os.chmod(workdir, 0o755)
        for backend in backends:
            try:
                report["results"].append(run_backend(backend, args, workdir))
            except Exception as e:  # noqa: BLE001 - reported, then the next backend runs
                log(backend, "failed:", e)
                report["results"].append({"backend": backend, "failure": str(e)})
            Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    report["finished"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    print_table(report)


def print_table(report):
    print(f"{'backend':9} {'route':18} {'rps':>8} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7} "
          f"{'PSS rest':>9} {'PSS peak':>9} {'RSS rest':>9} {'RSS peak':>9} load")
    for r in report["results"]:
        if "failure" in r:
            print(f"{r['backend']:9} FAILED: {r['failure']}")
            continue
        rest = r["memory_at_rest"]
        for ph in r["phases"]:
            peak = ph["server_peak_memory"]
            print(f"{r['backend']:9} {ph['route']:18} {ph['rps']:8} {ph['p50_ms']:8} "
                  f"{ph['p99_ms']:8} {ph['error_total']:7} {rest['pss_kib'] / 1024:8.1f}M "
                  f"{peak['pss_kib'] / 1024:8.1f}M {rest['rss_kib'] / 1024:8.1f}M "
                  f"{peak['rss_kib'] / 1024:8.1f}M {ph['loadavg_after'][0]}")


if __name__ == "__main__":
    main()
