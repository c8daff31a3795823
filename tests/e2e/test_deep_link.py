"""The sign-in hand-off with the real executable, run as a desktop would run it (no WebDriver, so
the single-instance hand-off is live): a callback URL at launch, a callback URL from a second
launch while the first runs, and URLs of the scheme with another path. The page's own reaction,
saving the tokens in a private keyring, shows in the executable's "[auth]" line (the page may
sign out again at once: no backend runs here). No line the processes print may contain a token
value."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import Process, app_binary, wait_until

SERVICE = "dev.talvora.app"
SAVED = "[auth] tokens saved to keyring"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/>
  <allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
"""


class Desktop:
    """A private session: its own HOME and XDG folders, a session bus with GNOME Keyring's
    secret service unlocked, and the X server. Everything it starts is stopped by PID."""

    def __init__(self, xserver):
        self.home = Path(tempfile.mkdtemp(prefix="talvora-deeplink-"))
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        address = f"unix:path={runtime / 'bus'}"
        (self.home / "bus.conf").write_text(BUS_CONFIG.format(address=address))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        self.env.update(xserver.env())
        self.env.update({
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(runtime),
            "XDG_DATA_HOME": str(self.home / "data"),
            "XDG_CONFIG_HOME": str(self.home / "config"),
            "XDG_CACHE_HOME": str(self.home / "cache"),
            "DBUS_SESSION_BUS_ADDRESS": address,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        self.processes = []
        self.bus = self._start(["dbus-daemon", "--nofork", "--nopidfile",
                                f"--config-file={self.home / 'bus.conf'}"])
        wait_until(lambda: (runtime / "bus").exists(), what="the private session bus")
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.keyring.stdin.write(b"test-keyring-password")
        self.keyring.stdin.close()
        wait_until(lambda: self.name_owned("org.freedesktop.secrets"), timeout=15,
                   what="the secret service")
        self.logs = []

    def _start(self, args, log=None):
        out = open(log, "ab") if log else None
        process = Process(args, env=self.env, stdout=out, stderr=subprocess.STDOUT if out else None)
        if out:
            out.close()
        self.processes.append(process)
        return process

    def name_owned(self, name):
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            env=self.env, capture_output=True, text=True)
        return "boolean true" in out.stdout

    def launch(self, *args):
        """Starts talvora with these arguments; its output goes to a log of its own."""
        log = self.home / f"talvora-{len(self.logs)}.log"
        self.logs.append(log)
        return self._start([app_binary(), *args], log=log), log

    def printed_lines(self):
        lines = []
        for log in self.logs:
            if log.exists():
                lines += log.read_text(errors="replace").splitlines()
        return lines

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        if self.keyring.poll() is None:
            self.keyring.terminate()
            try:
                self.keyring.wait(5)
            except subprocess.TimeoutExpired:
                self.keyring.kill()
                self.keyring.wait()
        self.bus.stop()
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture
def desktop(xserver):
    session = Desktop(xserver)
    yield session
    session.stop()


def callback(access, refresh):
    return f"talvora://auth/callback?access_token={access}&refresh_token={refresh}&type=bearer"


def text_of(log):
    return log.read_text(errors="replace") if log.exists() else ""


def assert_no_token_printed(desktop, *tokens):
    for line in desktop.printed_lines():
        for token in tokens:
            assert token not in line, f"token printed: {line!r}"


def start_first_instance(desktop, *args):
    app, log = desktop.launch(*args)
    wait_until(lambda: desktop.name_owned(SERVICE), timeout=30, what="the running instance")
    return app, log


def test_launch_with_a_callback_url_hands_the_tokens_to_the_page(desktop):
    access, refresh = "launch-access-7f3a9c", "launch-refresh-51d2e8"
    app, log = start_first_instance(desktop, callback(access, refresh))

    wait_until(lambda: SAVED in text_of(log).splitlines(), timeout=30,
               what="the page to save the launch tokens")
    assert "[deep-link] Launch URL: talvora://auth/callback" in text_of(log).splitlines()
    assert app.alive()
    assert_no_token_printed(desktop, access, refresh)


def test_second_launch_forwards_the_callback_to_the_running_instance(desktop):
    app, log = start_first_instance(desktop)
    access, refresh = "second-access-c0ffee11", "second-refresh-9e8d7c"
    url = callback(access, refresh)

    # An event sent before the page listens is lost by design (a user would click the link
    # again), so the second launch is repeated until the page has taken the tokens.
    def handed_off():
        second, _ = desktop.launch(url)
        assert second.popen.wait(30) == 0
        try:
            return wait_until(lambda: SAVED in text_of(log).splitlines(), timeout=3,
                              what="the page to save the tokens")
        except TimeoutError:
            return False

    wait_until(handed_off, timeout=90, interval=0.1, what="the hand-off")

    lines = text_of(log).splitlines()
    args_line = f'[single-instance] Second instance args: ["{app_binary()}", "talvora://auth/callback"]'
    assert args_line in lines
    assert "[single-instance] Forwarding auth callback to running instance" in lines
    assert app.alive()
    assert_no_token_printed(desktop, access, refresh)


@pytest.mark.parametrize("how", ["launch", "second launch"])
def test_a_url_of_the_scheme_with_another_path_is_only_printed(desktop, how):
    url = "talvora://billing/complete?access_token=other-path-token-4411&refresh_token=x-9"
    if how == "launch":
        app, log = start_first_instance(desktop, url)
        expected = "[deep-link] Launch URL: talvora://billing/complete"
    else:
        app, log = start_first_instance(desktop)
        second, _ = desktop.launch(url)
        assert second.popen.wait(30) == 0
        expected = f'[single-instance] Second instance args: ["{app_binary()}", "talvora://billing/complete"]'

    wait_until(lambda: expected in text_of(log).splitlines(), timeout=30, what=expected)
    lines = text_of(log).splitlines()
    assert not any("Forwarding auth callback" in line or "Auth callback detected" in line
                   for line in lines)
    assert SAVED not in lines
    assert app.alive()
    assert_no_token_printed(desktop, "other-path-token-4411")
