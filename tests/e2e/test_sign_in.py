"""Sign-in end to end: the real app, the web-site, auth and backend stand-ins, and a private
keyring. The page starts signed out; the callback URL that the web site hands out signs it in
(when it opens the app, and through a second launch while the app runs); the header shows the
backend's credits; Logout signs it out and empties the keyring."""

import json
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import parse_qs, urlsplit

import pytest
from selenium.webdriver.common.by import By

from harness import REPO, App, Process, app_binary, private_env, text_of, wait_until
from interview_helpers import EMAIL, callback_url
from interview_helpers import set_balance as set_user_balance
from session_helpers import SecretSession, bus_address

sys.path.insert(0, str(REPO / "devservices" / "common"))

from stack import start_stack  # noqa: E402


class Keyring(SecretSession):
    """A private session bus with gnome-keyring's secret service, unlocked."""

    def __init__(self):
        self.home = Path(tempfile.mkdtemp(prefix="talvora-keyring-"))
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        self.address = bus_address(runtime)
        env = private_env(self.home, runtime, DBUS_SESSION_BUS_ADDRESS=self.address)
        env.pop("DISPLAY", None)
        super().__init__(self.home, runtime, env)

    def stop(self):
        super().stop()
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture(scope="module")
def standins():
    # The page is built against the development ports of the stand-ins. When they already run
    # there (a developer's scripts/run), those are used.
    try:
        stack = start_stack(auth_port=8789, website_port=8788, backend_port=8787)
    except OSError:
        with urllib.request.urlopen("http://127.0.0.1:8787/dev/state", timeout=5):
            pass
        yield SimpleNamespace(website_url="http://127.0.0.1:8788",
                              backend_url="http://127.0.0.1:8787")
        return
    yield stack
    stack.stop()


@pytest.fixture
def keyring():
    ring = Keyring()
    yield ring
    ring.stop()


def callback_from_web_site(standins) -> str:
    """Signs in on the web-site stand-in as a browser would and returns the callback URL."""
    return callback_url(standins.website_url)


def set_balance(standins, balance):
    set_user_balance(standins.backend_url, balance)


def page_text(app) -> str:
    return app.driver.execute_script("return document.body ? document.body.innerText : ''")


def open_menu(app):
    app.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Menu"]').click()


def close_menu(app):
    app.driver.find_element(By.CSS_SELECTOR, ".menu-backdrop").click()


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
    close_menu(app)


def sign_out_and_check(app, tokens):
    open_menu(app)
    wait_until(lambda: menu_item(app, "Logout"), what="the Logout item").click()
    assert_signed_out(app)
    assert app.value("get_auth_tokens") is None
    log = app.log()
    for token in tokens:
        assert token not in log


def tokens_of(url):
    query = parse_qs(urlsplit(url).query)
    return query["access_token"][0], query["refresh_token"][0]


def test_sign_in_by_callback_credits_and_logout(xserver, standins, keyring):
    set_balance(standins, 7)
    env = {"DBUS_SESSION_BUS_ADDRESS": keyring.address}
    app = App(xserver, extra_env=env)
    try:
        wait_until(lambda: "Talvora" in page_text(app), what="the setup panel")
        assert_signed_out(app)
    finally:
        app.stop()

    # The web site's callback URL opens the app, which signs in from it.
    url = callback_from_web_site(standins)
    access, refresh = tokens_of(url)
    app = App(xserver, extra_env=env, args=[url])
    try:
        wait_until(lambda: "7 Credits" in page_text(app), timeout=20,
                   what="the credits of the signed-in user")
        open_menu(app)
        wait_until(lambda: "Ada Lovelace" in page_text(app), what="the user's name in the menu")
        close_menu(app)
        assert app.value("get_auth_tokens") == {"access_token": access, "refresh_token": refresh}
        launch_lines = [l for l in app.log().splitlines() if "[deep-link] Launch URL:" in l]
        assert launch_lines and all("?" not in l for l in launch_lines)

        sign_out_and_check(app, (access, refresh))
    finally:
        app.stop()


def secret(keyring, account):
    out = subprocess.run(["secret-tool", "lookup", "service", "dev.talvora.app", "account", account],
                         env=keyring.env, capture_output=True, text=True)
    return out.stdout.strip() or None


def credit_requests(standins):
    with urllib.request.urlopen(f"{standins.backend_url}/dev/state", timeout=10) as res:
        users = json.load(res)["users"]
    return next((u["credits_requests"] for u in users if u["email"] == EMAIL), 0)


def test_second_launch_hands_the_callback_to_the_running_app(xserver, standins, keyring, tmp_path):
    """WebDriver's instance never registers as the single instance, so this one runs the app
    as a user would and watches its effects: the keyring and the backend's credit requests."""
    set_balance(standins, 3)
    home = tmp_path / "home"
    (home / "run").mkdir(parents=True, mode=0o700)
    env = private_env(home, home / "run", **xserver.env(), NO_AT_BRIDGE="1",
                      DBUS_SESSION_BUS_ADDRESS=keyring.address)
    log_path = tmp_path / "first.log"
    with open(log_path, "wb") as log:
        first = Process([app_binary()], env=env, stdout=log)
    try:
        wait_until(lambda: keyring.name_owned("dev.talvora.app"), timeout=20,
                   what="the running app on the session bus")
        assert secret(keyring, "access_token") is None
        before = credit_requests(standins)

        # A callback that arrives before the page listens is lost by design; the page is ready
        # about a second after start, so a missed hand-off is simply repeated with a new sign-in.
        issued = []
        for _ in range(5):
            url = callback_from_web_site(standins)
            access, refresh = tokens_of(url)
            issued += [access, refresh]
            second = subprocess.run([app_binary(), url], env=env, timeout=30,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            assert second.returncode == 0
            try:
                wait_until(lambda: secret(keyring, "access_token") == access, timeout=5,
                           what="the tokens in the keyring")
                break
            except TimeoutError:
                continue
        else:
            raise AssertionError("the running app never stored a forwarded callback's tokens")
        assert secret(keyring, "refresh_token") == refresh
        # the signed-in page asks the backend for the user's credits with the new token
        wait_until(lambda: credit_requests(standins) > before, timeout=20,
                   what="a credits request of the signed-in user")
        text = text_of(log_path)
        assert "[single-instance] Forwarding auth callback to running instance" in text
        assert not any(token in text for token in issued)
    finally:
        first.stop()
