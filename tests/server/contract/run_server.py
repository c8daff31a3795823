#!/usr/bin/python3
"""Runs the contract suite against talvora-server.

Starts the server on a free loopback port (backend, sign-in service and web site on one address,
public_url set to it) with a fresh database, waits for /healthz, runs the suite with the server's
account adapter and stops the server by its process id. The database is a temporary SQLite file,
or with --database postgresql a private throwaway PostgreSQL cluster (Unix socket only, run as
an unprivileged user when this runs as root) that is stopped and removed at the end. Extra
arguments go to Vitest.

    /usr/bin/python3 tests/server/contract/run_server.py --server build/dev/server/src/main/talvora-server
    /usr/bin/python3 tests/server/contract/run_server.py --server … --database postgresql -t "store-messages"
"""

from __future__ import annotations

import argparse
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from contextlib import contextmanager
from typing import Iterator

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import READY_SECONDS, free_port, run_suite, stop, tail  # noqa: E402

POSTGRES_BIN = os.environ.get("TALVORA_POSTGRES_BIN") or "/usr/lib/postgresql/15/bin"
PSQL = os.path.join(POSTGRES_BIN, "psql")  # the program itself, not Debian's wrapper script
NOBODY = 65534
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy


def check(command: list[str], log: str) -> None:
    with open(log, "ab") as out:
        if subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, check=False).returncode != 0:
            raise SystemExit(f"{' '.join(command[:3])} … failed:\n{tail(log)}")


@contextmanager
def sqlite_database(work: str) -> Iterator[str]:
    yield f"sqlite:{os.path.join(work, 'talvora.db')}"


@contextmanager
def postgresql_database(work: str) -> Iterator[str]:
    """A cluster of its own (Unix socket only): PostgreSQL refuses to run as root, so it runs as
    nobody then."""
    # Its own directory: `work` (which holds the signing secret) stays closed to that user.
    home = tempfile.mkdtemp(prefix="talvora-contract-pg-")
    owner: list[str] = []
    if os.geteuid() == 0:
        os.chown(home, NOBODY, NOBODY)
        owner = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    data, log = os.path.join(home, "data"), os.path.join(work, "postgresql-setup.log")
    pg_ctl = [*owner, os.path.join(POSTGRES_BIN, "pg_ctl"), "-D", data]
    try:
        check([*owner, os.path.join(POSTGRES_BIN, "initdb"), "-D", data, "-U", "talvora",
               "--auth=trust", "-N", "-E", "UTF8", "--locale=C"], log)
        check([*pg_ctl, "-l", os.path.join(home, "server.log"), "-w", "-t", "120", "-o",
               f"-k {home} -c listen_addresses= -F -c max_connections=200", "start"], log)
        check([PSQL, "-X", "-q", f"postgresql:///postgres?host={home}&user=talvora", "-c",
               "CREATE DATABASE contract"], log)
        yield f"postgresql:///contract?host={home}&user=talvora"
    finally:
        subprocess.run([*pg_ctl, "-m", "immediate", "-w", "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(home, ignore_errors=True)


def wait_healthy(proc: subprocess.Popen, url: str, log: str) -> None:
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"talvora-server exited with {proc.returncode}:\n{tail(log)}")
        try:
            with DIRECT.open(f"{url}/healthz", timeout=5) as res:
                if res.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.2)
    raise SystemExit(f"talvora-server not healthy after {READY_SECONDS} s:\n{tail(log)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default=os.environ.get("TALVORA_SERVER_BIN"), help="talvora-server executable")
    parser.add_argument("--database", choices=("sqlite", "postgresql"), default="sqlite")
    args, vitest_args = parser.parse_known_args()
    if not args.server or not os.access(args.server, os.X_OK):
        parser.error("--server must name the built talvora-server (or set TALVORA_SERVER_BIN)")
    # ctest ends a test that runs too long with SIGTERM: clean up as on any other failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    work = tempfile.mkdtemp(prefix="talvora-contract-server-")
    try:
        with (sqlite_database if args.database == "sqlite" else postgresql_database)(work) as database:
            port = free_port()
            url = f"http://127.0.0.1:{port}"
            config = os.path.join(work, "talvora-server.conf")
            jwt_secret = secrets.token_hex(32)
            with open(config, "w", encoding="utf-8") as f:
                f.write(f"listen = 127.0.0.1:{port}\npublic_url = {url}\ndatabase = {database}\n"
                        f"jwt_secret = {jwt_secret}\nanon_key = contract-anon-key\n"
                        # The scrape case serves its job post on this machine.
                        "allow_private_fetch = true\n")
            os.chmod(config, 0o600)
            log = os.path.join(work, "talvora-server.log")
            with open(log, "wb") as out:
                proc = subprocess.Popen([args.server, "serve", "--config", config], stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                wait_healthy(proc, url, log)
                return run_suite({
                    "CONTRACT_ADAPTER": "server",
                    "CONTRACT_API_URL": url,
                    "CONTRACT_AUTH_URL": url,
                    "CONTRACT_ANON_KEY": "contract-anon-key",
                    "CONTRACT_JWT_SECRET": jwt_secret,
                    "CONTRACT_SERVER_BIN": os.path.abspath(args.server),
                    "CONTRACT_SERVER_CONFIG": config,
                    "CONTRACT_SERVER_DATABASE": database,
                    "CONTRACT_PSQL": PSQL,
                }, vitest_args, [log])
            finally:
                stop(proc)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
