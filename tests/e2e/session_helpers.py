"""A private desktop session for tests that run the app as a desktop would (no WebDriver): a
session bus of its own with GNOME Keyring's secret service, unlocked. Every process started here
is stopped by its PID."""

import shutil
import subprocess
import tempfile
from pathlib import Path

from harness import Process, app_binary, private_env, text_of, wait_until

# The application identifier of the dev build: its D-Bus name and keyring service.
SERVICE = "dev.talvora.app"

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


def bus_address(runtime: Path) -> str:
    """The address of the private bus whose socket lives in `runtime`."""
    return f"unix:path={runtime / 'bus'}"


class SecretSession:
    """dbus-daemon listening on bus_address(runtime) (its configuration written into `home`), and
    gnome-keyring-daemon's secret service on it, unlocked. Both start with `env`, which must name
    that bus in DBUS_SESSION_BUS_ADDRESS."""

    def __init__(self, home: Path, runtime: Path, env: dict):
        self.env = env
        (home / "bus.conf").write_text(BUS_CONFIG.format(address=bus_address(runtime)))
        self.bus = Process(["dbus-daemon", "--nofork", "--nopidfile",
                            f"--config-file={home / 'bus.conf'}"], env=env)
        wait_until(lambda: (runtime / "bus").exists(), what="the private session bus")
        self.keyring = Process(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=env, input=b"test-keyring-password")
        wait_until(lambda: self.name_owned("org.freedesktop.secrets"), timeout=15,
                   what="the secret service on the bus")

    def name_owned(self, name) -> bool:
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            env=self.env, capture_output=True, text=True)
        return "boolean true" in out.stdout

    def stop(self):
        self.keyring.stop()
        self.bus.stop()


def printed_lines(logs) -> list:
    """The lines of all these log files, in order."""
    lines = []
    for log in logs:
        lines += text_of(log).splitlines()
    return lines


class Desktop:
    """A private session: its own HOME and XDG folders, a session bus with GNOME Keyring's
    secret service unlocked, and the X server. Everything it starts is stopped by PID."""

    def __init__(self, xserver):
        self.home = Path(tempfile.mkdtemp(prefix="talvora-deeplink-"))
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = private_env(self.home, runtime, **xserver.env(),
                               DBUS_SESSION_BUS_ADDRESS=bus_address(runtime),
                               GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        self.processes = []
        self.session = SecretSession(self.home, runtime, self.env)
        self.logs = []

    def _start(self, args, log):
        with open(log, "ab") as out:
            process = Process(args, env=self.env, stdout=out)
        self.processes.append(process)
        return process

    def name_owned(self, name):
        return self.session.name_owned(name)

    def launch(self, *args):
        """Starts talvora with these arguments; its output goes to a log of its own."""
        log = self.home / f"talvora-{len(self.logs)}.log"
        self.logs.append(log)
        return self._start([app_binary(), *args], log=log), log

    def printed_lines(self):
        return printed_lines(self.logs)

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        self.session.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def start_first_instance(desktop, *args):
    """Launches the app with these arguments and waits until it owns its D-Bus name."""
    app, log = desktop.launch(*args)
    wait_until(lambda: desktop.name_owned(SERVICE), timeout=30, what="the running instance")
    return app, log
