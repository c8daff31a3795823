"""Sign-in end to end: the real app, the web-site, auth and backend stand-ins, and a private
keyring. The page starts signed out; the callback URL that the web site hands out signs it in
(at launch, and through a second launch while it runs); the header shows the backend's credits;
Logout signs it out and empties the keyring."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from urllib.parse import urlencode

import pytest
from selenium.webdriver.common.by import By

from harness import REPO, App, Process, app_binary, wait_until

sys.path.insert(0, str(REPO / "devservices" / "common"))

from stack import start_stack  # noqa: E402

EMAIL = "ada@talvora.test"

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


class Keyring:
    """A private session bus with gnome-keyring's secret service, unlocked."""

    def __init__(self):
        self.home = Path(tempfile.mkdtemp(prefix="talvora-keyring-"))
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        self.address = f"unix:path={runtime / 'bus'}"
        (self.home / "bus.conf").write_text(BUS_CONFIG.format(address=self.address))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        self.env.pop("DISPLAY", None)
        self.env.update({"HOME": str(self.home), "XDG_RUNTIME_DIR": str(runtime),
                         "XDG_DATA_HOME": str(self.home / "data"),
                         "XDG_CONFIG_HOME": str(self.home / "config"),
                         "XDG_CACHE_HOME": str(self.home / "cache"),
                         "DBUS_SESSION_BUS_ADDRESS": self.address})
        self.bus = Process(["dbus-daemon", "--nofork", "--nopidfile",
                            f"--config-file={self.home / 'bus.conf'}"], env=self.env)
        wait_until(lambda: (runtime / "bus").exists(), what="the private session bus")
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.keyring.stdin.write(b"test-keyring-password")
        self.keyring.stdin.close()
        wait_until(self._secrets_owned, timeout=15, what="the secret service on the bus")

    def _secrets_owned(self):
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.secrets"], env=self.env, capture_output=True, text=True)
        return "boolean true" in out.stdout

    def stop(self):
        if self.keyring.poll() is None:
            self.keyring.terminate()
            try:
                self.keyring.wait(5)
            except subprocess.TimeoutExpired:
                self.keyring.kill()
                self.keyring.wait()
        self.bus.stop()
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture(scope="module")
def standins():
    # The page is built against the development ports of the stand-ins.
    stack = start_stack(auth_port=8789, website_port=8788, backend_port=8787)
    yield stack
    stack.stop()


@pytest.fixture
def keyring():
    ring = Keyring()
    yield ring
    ring.stop()


def callback_from_web_site(standins) -> str:
    """Signs in on the web-site stand-in as a browser would and returns the callback URL."""
    form = urlencode({"email": EMAIL, "name": "Ada Lovelace", "redirect": "talvora"}).encode()

    class Stop(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(Stop)
    request = urllib.request.Request(f"{standins.website_url}/sign-in", data=form, method="POST")
    try:
        opener.open(request, timeout=10)
    except urllib.error.HTTPError as err:
        assert err.code == 303
        return err.headers["Location"]
    raise AssertionError("the sign-in form did not redirect")


def set_balance(standins, balance):
    body = f'{{"email": "{EMAIL}", "balance": {balance}}}'.encode()
    urllib.request.urlopen(urllib.request.Request(
        f"{standins.backend_url}/dev/users", data=body, method="POST",
        headers={"Content-Type": "application/json"}), timeout=10).read()


def page_text(app) -> str:
    return app.driver.execute_script("return document.body ? document.body.innerText : ''")


def open_menu(app):
    app.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Menu"]').click()


def menu_item(app, name):
    for item in app.driver.find_elements(By.CSS_SELECTOR, '[role="menuitem"]'):
        if item.text.strip() == name:
            return item
    return None


def assert_signed_out(app):
    wait_until(lambda: "0 Credits" in page_text(app), what="credits back to 0")
    open_menu(app)
    wait_until(lambda: "Not signed in" in page_text(app), what="the signed-out menu")
    assert menu_item(app, "Login") is not None
    open_menu(app)  # close it again


def sign_out_and_check(app, tokens):
    open_menu(app)
    wait_until(lambda: menu_item(app, "Logout"), what="the Logout item").click()
    assert_signed_out(app)
    assert app.value("get_auth_tokens") is None
    log = app.log()
    for token in tokens:
        assert token not in log


def tokens_of(url):
    from urllib.parse import parse_qs, urlsplit
    query = parse_qs(urlsplit(url).query)
    return query["access_token"][0], query["refresh_token"][0]


def test_second_launch_with_the_callback_signs_in(xserver, standins, keyring):
    set_balance(standins, 7)
    app = App(xserver, extra_env={"DBUS_SESSION_BUS_ADDRESS": keyring.address})
    try:
        wait_until(lambda: "Talvora" in page_text(app), what="the setup panel")
        assert_signed_out(app)

        url = callback_from_web_site(standins)
        second = Process([app_binary(), url], env=dict(app.env, DBUS_SESSION_BUS_ADDRESS=keyring.address))
        try:
            wait_until(lambda: "7 Credits" in page_text(app), timeout=20,
                       what="the credits of the signed-in user")
        finally:
            second.stop()
        open_menu(app)
        wait_until(lambda: "Ada Lovelace" in page_text(app), what="the user's name in the menu")
        open_menu(app)
        assert app.value("get_auth_tokens")["access_token"] == tokens_of(url)[0]

        sign_out_and_check(app, tokens_of(url))
    finally:
        app.stop()


def test_launch_with_the_callback_signs_in(xserver, standins, keyring):
    set_balance(standins, 4)
    url = callback_from_web_site(standins)
    app = App(xserver, extra_env={"DBUS_SESSION_BUS_ADDRESS": keyring.address}, args=[url])
    try:
        wait_until(lambda: "4 Credits" in page_text(app), timeout=20,
                   what="the credits of the signed-in user")
        assert "?" not in [line for line in app.log().splitlines()
                           if "[deep-link] Launch URL:" in line][0]
        sign_out_and_check(app, tokens_of(url))
    finally:
        app.stop()
