#!/usr/bin/python3
"""Runs the contract suite against the Python stand-ins.

Starts the sign-in and backend stand-ins as their own processes on free loopback ports, checks
the suite's types, runs it (Vitest under Node, with the page's packages from ui/node_modules)
against them and stops them by their process ids. Extra arguments go to Vitest (a file or a
case name filter: run.py -t "store-messages").

    /usr/bin/python3 tests/server/contract/run.py
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
UI_BIN = os.path.join(ROOT, "ui", "node_modules", ".bin")
READY_SECONDS = 60  # a loaded machine may take long to start Python


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_listening(proc: subprocess.Popen, port: int, log: str) -> None:
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"stand-in exited with {proc.returncode}:\n{tail(log)}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"stand-in not listening on {port} after {READY_SECONDS} s:\n{tail(log)}")


def tail(path: str, lines: int = 40) -> str:
    with open(path, encoding="utf-8", errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def run_suite(variables: dict[str, str], vitest_args: list[str], logs: list[str]) -> int:
    """Checks the suite's types and runs it with `variables` set; shows the tails of `logs` when
    it fails. Answers the exit status."""
    typed = subprocess.run([os.path.join(UI_BIN, "tsc"), "-p", os.path.join(HERE, "tsconfig.json")],
                           cwd=ROOT, check=False)
    if typed.returncode != 0:
        return typed.returncode
    done = subprocess.run([os.path.join(UI_BIN, "vitest"), "run", "--config",
                           os.path.join(HERE, "vitest.config.ts"), *vitest_args],
                          cwd=os.path.join(ROOT, "ui"), env=dict(os.environ, **variables), check=False)
    if done.returncode != 0:
        for log in logs:
            print(f"--- {os.path.basename(log)} (last lines)\n{tail(log)}", flush=True)
    return done.returncode


def main() -> int:
    logs = tempfile.mkdtemp(prefix="talvora-contract-")
    auth_port, api_port = free_port(), free_port()
    auth_url, api_url = f"http://127.0.0.1:{auth_port}", f"http://127.0.0.1:{api_port}"
    python = sys.executable or "/usr/bin/python3"
    started: list[tuple[subprocess.Popen, int, str]] = []
    try:
        for name, args, port in (
            ("auth", ["--port", str(auth_port)], auth_port),
            ("backend", ["--port", str(api_port), "--auth-url", auth_url], api_port),
        ):
            log = os.path.join(logs, f"{name}.log")
            with open(log, "wb") as out:
                proc = subprocess.Popen([python, os.path.join(ROOT, "devservices", name, "server.py"), *args],
                                        stdout=out, stderr=subprocess.STDOUT, cwd=ROOT)
            started.append((proc, port, log))
        for proc, port, log in started:
            wait_listening(proc, port, log)
        return run_suite({"CONTRACT_ADAPTER": "standins", "CONTRACT_API_URL": api_url,
                          "CONTRACT_AUTH_URL": auth_url}, sys.argv[1:], [log for _, _, log in started])
    finally:
        for proc, _, _ in reversed(started):
            stop(proc)
        shutil.rmtree(logs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
