"""talvora-server in place of the backend, sign-in and web-site stand-ins, for the end-to-end
tests run with TALVORA_E2E_BACKEND=server (SQLite) or server-postgres (a private throwaway
PostgreSQL cluster). It listens on the development ports the page is built against, with a
fresh database; accounts and balances are set with its `user` command, sign-ins go through its
web site's form, and what the backend holds is read from the database in the shape of the backend
stand-in's /dev/state. A job post is served on a loopback port of its own. The server can be
frozen (SIGSTOP) and thawed, or killed and started again on the same database and ports, for the
fault scenarios. Every process started here is stopped by its PID."""

import contextlib
import http.server
import json
import os
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request
from datetime import datetime, timezone
from pathlib import Path
from urllib.parse import urlencode

from harness import REPO, Process, text_of, wait_until

BACKEND = os.environ.get("TALVORA_E2E_BACKEND", "standins")
ON_SERVER = BACKEND.startswith("server")
PASSWORD = "e2e-password-" + secrets.token_hex(4)
PG_BIN = Path("/usr/lib/postgresql/15/bin")
NOBODY = 65534

JOB_POST = (REPO / "devservices/backend/server.py").read_text()
JOB_POST = JOB_POST[JOB_POST.index('JOB_POST_FIXTURE = """') + 22:]
JOB_POST = JOB_POST[:JOB_POST.index('"""')]


def server_binary() -> str:
    build = Path(os.environ.get("TALVORA_BUILD_DIR") or REPO / "build" / "dev")
    return os.environ.get("TALVORA_E2E_SERVER_BIN") or str(build / "server/src/main/talvora-server")


SETTINGS = {}  # configuration keys added to the next servers' files (see configured())


@contextlib.contextmanager
def configured(**settings):
    """Servers started within get these configuration keys too (e.g. a shorter key lifetime)."""
    saved = dict(SETTINGS)
    SETTINGS.update(settings)
    try:
        yield
    finally:
        SETTINGS.clear()
        SETTINGS.update(saved)


def iso(ms) -> str | None:
    """Unix milliseconds as the backend stand-in writes times ("...Z"), None for None."""
    if ms is None:
        return None
    return datetime.fromtimestamp(ms / 1000, timezone.utc).isoformat().replace("+00:00", "Z")


def server_env() -> dict:
    """This environment without the server's configuration overrides (TALVORA_SERVER_*)."""
    return {k: v for k, v in os.environ.items() if not k.startswith("TALVORA_SERVER_")}


def ports_free(ports) -> bool:
    for port in ports:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


class JobPost:
    """The backend stand-in's job-post fixture on a free loopback port."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = JOB_POST.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/jobs/platform-engineer"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Postgres:
    """A private PostgreSQL 15 cluster run as nobody, on a Unix socket in its own folder."""

    def __init__(self):
        self.root = root = Path(tempfile.mkdtemp(prefix="talvora-e2e-pg-"))
        os.chown(root, NOBODY, NOBODY)
        self.data = root / "data"
        self.log = root / "postgres.log"
        self._as_nobody([PG_BIN / "initdb", "-D", self.data, "-U", "talvora", "--auth=trust",
                         "-E", "UTF8", "--locale=C"])
        self._as_nobody([PG_BIN / "pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "120",
                         "-o", f"-k {root} -c listen_addresses='' -p 5432", "start"])
        self.uri = f"postgresql://talvora@/postgres?host={root}&port=5432"

    def _as_nobody(self, args):
        subprocess.run([str(a) for a in args], check=True, capture_output=True, timeout=300,
                       user=NOBODY, group=NOBODY, extra_groups=[], cwd=self.root)

    def query(self, sql: str) -> list:
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-d", self.uri, "-c",
                              f"SELECT coalesce(json_agg(q), '[]') FROM ({sql}) q"],
                             check=True, capture_output=True, text=True, timeout=60)
        return json.loads(out.stdout)

    def stop(self):
        try:
            self._as_nobody([PG_BIN / "pg_ctl", "-D", self.data, "-m", "immediate", "-w",
                             "stop"])
        finally:
            shutil.rmtree(self.root, ignore_errors=True)


RUNNING = None  # the ServerStack that holds the development ports, if any


class ServerStack:
    """talvora-server on the development ports with a fresh database. Raises OSError while
    another run holds those ports."""

    PORTS = (8787, 8788, 8789)

    def __init__(self):
        if not ports_free(self.PORTS):
            raise OSError("the development ports are in use")
        self.root = Path(tempfile.mkdtemp(prefix="talvora-server-"))
        self.parts = []
        try:
            self.job_post = self._keep(JobPost())
            if BACKEND == "server-postgres":
                self.postgres = self._keep(Postgres())
                database = self.postgres.uri
            else:
                self.postgres = None
                self.db_path = self.root / "server.db"
                database = f"sqlite:{self.db_path}"
            self.config = self.root / "server.conf"
            self.config.write_text("\n".join([
                "listen = " + ", ".join(f"127.0.0.1:{p}" for p in self.PORTS),
                "public_url = http://127.0.0.1:8789",
                f"database = {database}",
                f"jwt_secret = {secrets.token_hex(32)}",
                "allow_private_fetch = true",
                *(f"{key} = {value}" for key, value in SETTINGS.items()), ""]))
            self.log = self.root / "server.log"
            self.frozen = False
            self._start_server()
        except BaseException:
            self.stop()
            raise
        self.backend_url = "http://127.0.0.1:8787"
        self.website_url = "http://127.0.0.1:8788"
        self.auth_url = "http://127.0.0.1:8789"
        self.passwords = {}
        global RUNNING
        RUNNING = self

    def _keep(self, part):
        self.parts.append(part)
        return part

    def _start_server(self) -> None:
        with open(self.log, "ab") as out:
            self.server = self._keep(Process([server_binary(), "serve", "--config",
                                              str(self.config)],
                                             env=server_env(), stdout=out))
        wait_until(self.healthy, timeout=120, interval=0.2, what="talvora-server")

    def freeze(self) -> None:
        """Stops the server's process (SIGSTOP): connections and requests get no answer at all,
        and the kernel keeps what arrives meanwhile for when it runs again."""
        os.kill(self.server.pid, signal.SIGSTOP)
        self.frozen = True

    def thaw(self) -> None:
        os.kill(self.server.pid, signal.SIGCONT)
        self.frozen = False

    def kill(self) -> None:
        """Ends the server's process at once (SIGKILL): connections are refused until start()."""
        os.kill(self.server.pid, signal.SIGKILL)
        self.server.popen.wait(timeout=60)
        self.parts.remove(self.server)
        self.frozen = False

    def start(self) -> None:
        """Starts the server again after kill(), on the same database, ports and secrets."""
        # The listening ports can stay taken for a moment after the old process has gone.
        wait_until(lambda: ports_free(self.PORTS), timeout=120, interval=0.5,
                   what="the development ports free again")
        self._start_server()

    def user_id(self, email: str) -> str:
        """The account's id, as the page keys what it stores per account."""
        rows = self.query(f"SELECT id FROM users WHERE email = '{email}'")
        assert len(rows) == 1, (email, rows)
        return rows[0]["id"]

    def healthy(self) -> bool:
        if not self.server.alive():
            raise OSError(f"talvora-server did not start: {text_of(self.log)[-2000:]}")
        try:
            with urllib.request.urlopen("http://127.0.0.1:8787/healthz", timeout=5):
                return True
        except OSError:
            return False

    def admin(self, *args, input=None) -> str:
        out = subprocess.run([server_binary(), "user", *args, "--config", str(self.config)],
                             input=input, capture_output=True, text=True, timeout=120,
                             env=server_env())
        assert out.returncode == 0, f"talvora-server user {args[0]}: {out.stderr}"
        return out.stdout

    def ensure_user(self, email: str, name: str | None = None) -> None:
        if email in self.passwords:
            return
        self.admin("add", email, *(["--name", name] if name else []), input=PASSWORD + "\n")
        self.passwords[email] = PASSWORD

    def set_balance(self, email: str, balance: int) -> None:
        self.ensure_user(email)
        self.admin("credits", email, str(balance))

    def callback_url(self, email: str, name: str | None = None) -> str:
        """Signs in on the web site's form as a browser would; the callback URL it answers."""
        self.ensure_user(email, name)
        form = urlencode({"email": email, "password": self.passwords[email],
                          "redirect": "talvora"}).encode()

        class Stop(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None

        request = urllib.request.Request(
            f"{self.website_url}/sign-in", data=form, method="POST",
            headers={"Origin": self.website_url,
                     "Content-Type": "application/x-www-form-urlencoded"})
        try:
            urllib.request.build_opener(Stop).open(request, timeout=30)
        except urllib.error.HTTPError as err:
            assert err.code == 303, f"the sign-in form answered {err.code}: {err.read()[:300]}"
            return err.headers["Location"]
        raise AssertionError("the sign-in form did not redirect")

    def query(self, sql: str) -> list:
        if self.postgres:
            return self.postgres.query(sql)
        with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=30) as db:
            db.row_factory = sqlite3.Row
            return [dict(row) for row in db.execute(sql)]

    def state(self) -> dict:
        """The database in the shape of the backend stand-in's /dev/state (users, sessions with
        their start body and stored messages)."""
        users = [{"id": u["id"], "email": u["email"], "balance": u["credits"]}
                 for u in self.query("SELECT id, email, credits FROM users")]
        messages = {}
        for m in self.query("SELECT session_id, role, content, question_detected, client_id"
                            " FROM messages ORDER BY session_id, seq"):
            messages.setdefault(m["session_id"], []).append(
                {"role": m["role"], "content": m["content"],
                 "question_detected": bool(m["question_detected"]),
                 **({"id": m["client_id"]} if m["client_id"] is not None else {})})
        start_fields = ("mode", "company", "job_description", "resume_content",
                        "extra_instructions", "language", "app_version", "client_instance_id")
        sessions = [{"id": s["id"], "user_id": s["user_id"], "mode": s["mode"],
                     "company": s["company"], "started_at": iso(s["started_at"]),
                     "ended": s["ended_at"] is not None,
                     "end_reason": s["end_reason"], "heartbeats": s["heartbeats"],
                     "key_refreshes": s["key_refreshes"],
                     "start_body": {k: s[k] for k in start_fields},
                     "messages": messages.get(s["id"], [])}
                    for s in self.query("SELECT * FROM sessions ORDER BY started_at")]
        return {"users": users, "sessions": sessions}

    def stop(self) -> None:
        global RUNNING
        if RUNNING is self:
            RUNNING = None
        if self.parts:  # shown with a failing test's output
            print("talvora-server's log:\n" + text_of(self.root / "server.log")[-6000:])
        if self.frozen:
            self.thaw()  # a stopped process acts on SIGTERM only once it runs
        for part in reversed(self.parts):
            try:
                part.stop()
            except Exception:
                pass
        self.parts = []
        shutil.rmtree(self.root, ignore_errors=True)
