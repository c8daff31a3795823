"""Runs the real executable for end-to-end tests: a private X server, optionally a compositor,
and the app driven through WebKitWebDriver. Every process started here is stopped by its PID."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

REPO = Path(__file__).resolve().parents[2]


def app_binary() -> str:
    binary = os.environ.get("TALVORA_BIN") or str(REPO / "build" / "dev" / "src" / "talvora")
    if not Path(binary).exists():
        raise RuntimeError(f"talvora executable not found at {binary} (set TALVORA_BIN)")
    return binary


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def text_of(path: Path) -> str:
    """What a log file holds so far ("" before it exists)."""
    return path.read_text(errors="replace") if path.exists() else ""


def private_env(home: Path, runtime: Path, **extra) -> dict:
    """This process's environment without its session bus, with HOME and the XDG folders under
    `home` (XDG_RUNTIME_DIR is `runtime`), then `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env.update({
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / "data"),
        "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_RUNTIME_DIR": str(runtime),
    })
    env.update(extra)
    return env


class Process:
    """A child process stopped by its PID: SIGTERM, then SIGKILL. With `input`, those bytes are
    its standard input (then closed)."""

    def __init__(self, args, env=None, stdout=None, stderr=None, pass_fds=(), input=None):
        self.args = args
        self.popen = subprocess.Popen(args, env=env, stdout=stdout or subprocess.DEVNULL,
                                      stderr=stderr or subprocess.STDOUT,
                                      stdin=subprocess.PIPE if input is not None else None,
                                      start_new_session=True, pass_fds=pass_fds)
        if input is not None:
            self.popen.stdin.write(input)
            self.popen.stdin.close()
        self.pid = self.popen.pid

    def alive(self) -> bool:
        return self.popen.poll() is None

    def stop(self, timeout=5.0):
        if not self.alive():
            return
        os.kill(self.pid, signal.SIGTERM)
        try:
            self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait()


class XServer:
    """Xvfb on a free display number, optionally with a compositing manager."""

    def __init__(self, width=1920, height=1080, compositor=False):
        # Xvfb picks a free display number itself and reports it on the pipe.
        read_fd, write_fd = os.pipe()
        self.xvfb = Process(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                             f"{width}x{height}x24", "-noreset", "-nolisten", "tcp"],
                            pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.compositor = None
        if compositor:
            env = dict(os.environ, DISPLAY=self.display)
            tool = shutil.which("xcompmgr")
            args = [tool, "-n"] if tool else ["picom", "--backend", "xrender"]
            self.compositor = Process(args, env=env)
            time.sleep(0.5)

    def env(self) -> dict:
        return {"DISPLAY": self.display}

    def stop(self):
        if self.compositor:
            self.compositor.stop()
        self.xvfb.stop()


class App:
    """The real executable under WebKitWebDriver. `log()` is everything it printed."""

    INVOKE = """
      const [cmd, args, done] = arguments;
      window.__TALVORA__.invoke(cmd, args).then(
        (value) => done({ ok: true, value }),
        (error) => done({ ok: false, error }));
    """

    def __init__(self, xserver: XServer, extra_env=None, args=None, home: Path | None = None):
        # With `home`, the app keeps its data there (for a restart) and stop() leaves it.
        self.keep_home = home is not None
        self.home = home or Path(tempfile.mkdtemp(prefix="talvora-e2e-"))
        self.log_path = self.home / "app.log"
        env = private_env(self.home, self.home / "run", **xserver.env(), NO_AT_BRIDGE="1")
        (self.home / "run").mkdir(mode=0o700, exist_ok=True)
        env.update(extra_env or {})
        options = Options()
        options.binary_location = app_binary()
        options.add_argument("--automation")
        for a in args or []:
            options.add_argument(a)
        options.set_capability("browserName", "Talvora")
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)
        try:
            self.driver = webdriver.WebKitGTK(executable_path="WebKitWebDriver",
                                              port=free_port(), options=options,
                                              service_log_path=str(self.log_path))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(30)
        self.env = env
        wait_until(lambda: self.driver.execute_script("return !!window.__TALVORA__"),
                   what="the page bridge")

    def invoke(self, cmd, args=None):
        """Returns {'ok': True, 'value': ...} or {'ok': False, 'error': ...}."""
        return self.driver.execute_async_script(self.INVOKE, cmd, args or {})

    def value(self, cmd, args=None):
        reply = self.invoke(cmd, args)
        assert reply["ok"], f"{cmd} failed: {reply['error']}"
        return reply.get("value")

    def log(self) -> str:
        return text_of(self.log_path)

    def app_pids(self):
        """PIDs of the running talvora processes started for this app."""
        out = subprocess.run(["pgrep", "-f", app_binary()], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def stop(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        if not self.keep_home:
            shutil.rmtree(self.home, ignore_errors=True)


def xdotool(xserver: XServer, *args):
    subprocess.run(["xdotool", *args], env=dict(os.environ, **xserver.env()), check=True)
