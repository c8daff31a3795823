"""A private desktop session for tests that run the app as a desktop would (no WebDriver): a
session bus of its own with GNOME Keyring's secret service, unlocked. Every process started here
is stopped by its PID."""

import subprocess
from pathlib import Path

from harness import Process, text_of, wait_until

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
