"""A whole interview around the real app: a private PulseAudio with a speakers sink, the
recognition stand-in, the backend, auth and web-site stand-ins, a private keyring, and the app
signed in and driven to a running session. Used by the interview test and the interview bench.
Every process started here is stopped by its PID."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import urlencode

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

import server_stack
from harness import REPO, App, Process, XServer, private_env, wait_until
from session_helpers import SecretSession, bus_address

sys.path.insert(0, str(REPO / "devservices" / "common"))

import stack as stack_module  # noqa: E402
import standin  # noqa: E402
from stack import start_stack  # noqa: E402

EMAIL = "ada@talvora.test"
COMPANY = "Northwind Robotics"
JOB = "Senior backend engineer. You will own the fleet telemetry pipeline."
RESUME = ("Ada Lovelace, software engineer.\n"
          "Led a team of five engineers under pressure to ship the telemetry launch on time.\n"
          "Wrote the scheduling service in Go.")
QUESTION = "tell me about a time you led a team under pressure"
SMALL_TALK = "can you hear me okay"
PHRASES = [QUESTION, SMALL_TALK, "what is your greatest strength"]

PULSE_SCRIPT = """load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=micfeed
load-module module-remap-source master=micfeed.monitor source_name=mic
set-default-sink speakers
set-default-source mic
"""


class Pulse:
    """A private PulseAudio daemon whose default sink is "speakers"."""

    def __init__(self, root: Path):
        self.root = root
        runtime = root / "pulse-runtime"
        runtime.mkdir(mode=0o700)
        (root / "default.pa").write_text(PULSE_SCRIPT)
        (root / "client.conf").write_text("autospawn = no\n")
        self.env = {"PULSE_SERVER": f"unix:{runtime}/pulse/native",
                    "PULSE_CLIENTCONFIG": str(root / "client.conf")}
        daemon_env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), HOME=str(root),
                          XDG_CONFIG_HOME=str(root / "config"))
        with open(root / "pulse.log", "wb") as log:
            subprocess.run(["pulseaudio", "-n", "-F", str(root / "default.pa"),
                            "--daemonize=yes", "--exit-idle-time=-1", "--use-pid-file=yes",
                            "--log-target=stderr"], env=daemon_env, stdout=log, stderr=log,
                           check=True, timeout=30)
        self.pid = int((runtime / "pulse" / "pid").read_text().split()[0])
        wait_until(lambda: self.run(["pactl", "info"]).returncode == 0, timeout=15,
                   what="the private PulseAudio")
        # An idle null sink starts delivering late: keep its monitor busy.
        self.warm = Process(["parec", "-d", "speakers.monitor", "--latency-msec=50", "--raw",
                             "/dev/null"], env=dict(os.environ, **self.env))

    def run(self, args, **kwargs):
        return subprocess.run(args, env=dict(os.environ, **self.env), capture_output=True,
                              **kwargs)

    def say(self, text: str, sink: str = "speakers") -> None:
        """Speaks `text` into a sink with espeak-ng and waits until it has been played."""
        wav = self.root / "speech.wav"
        subprocess.run(["espeak-ng", "-v", "en-us+klatt2", "-s", "150", "-w", str(wav), text],
                       check=True, timeout=30)
        self.run(["paplay", "-d", sink, str(wav)], check=True, timeout=60)

    def stop(self):
        self.warm.stop()
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass


class Recognition:
    """The recognition stand-in over TLS on a free port, limited to the given phrases, with
    `extra_args` on its command line."""

    def __init__(self, root: Path, phrases=PHRASES, extra_args=()):
        certs = root / "certs"
        subprocess.run(["sh", str(REPO / "devservices/recognition/make_cert.sh"), str(certs)],
                       check=True, capture_output=True, timeout=60)
        (root / "phrases.txt").write_text("\n".join(phrases) + "\n")
        port_file = root / "recognition.port"
        self.log = root / "recognition.log"
        with open(self.log, "wb") as log:
            self.process = Process(
                ["/usr/bin/python3", str(REPO / "devservices/recognition/server.py"),
                 "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
                 "--port", "0", "--port-file", str(port_file),
                 "--grammar", str(root / "phrases.txt"), *extra_args], stdout=log)
        port = wait_until(lambda: port_file.exists() and port_file.read_text().strip(),
                          timeout=60, what="the recognition stand-in")
        self.env = {"TALVORA_DEV_CA_FILE": str(certs / "ca.pem"),
                    "TALVORA_DEV_DEEPGRAM_HOST": f"localhost:{port}"}

    def stop(self):
        self.process.stop()


class Keyring(SecretSession):
    """A private session bus with gnome-keyring's secret service, unlocked."""

    def __init__(self, root: Path):
        runtime = root / "bus-runtime"
        runtime.mkdir(mode=0o700, parents=True)
        self.address = bus_address(runtime)
        env = private_env(root, runtime, DBUS_SESSION_BUS_ADDRESS=self.address)
        env.pop("DISPLAY", None)
        super().__init__(root, runtime, env)


def backend_state(backend_url: str) -> dict:
    if server_stack.RUNNING:
        return server_stack.RUNNING.state()
    with urllib.request.urlopen(f"{backend_url}/dev/state", timeout=10) as res:
        return json.load(res)


def set_balance(backend_url: str, balance: int, email: str = EMAIL) -> None:
    if server_stack.RUNNING:
        return server_stack.RUNNING.set_balance(email, balance)
    body = json.dumps({"email": email, "balance": balance}).encode()
    urllib.request.urlopen(urllib.request.Request(
        f"{backend_url}/dev/users", data=body, method="POST",
        headers={"Content-Type": "application/json"}), timeout=10).read()


def callback_url(website_url: str, email: str = EMAIL, name: str = "Ada Lovelace") -> str:
    """Signs in on the web site as a browser would; the callback URL it hands out."""
    if server_stack.RUNNING:
        return server_stack.RUNNING.callback_url(email, name)
    form = urlencode({"email": email, "name": name, "redirect": "talvora"}).encode()

    class Stop(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(Stop)
    try:
        opener.open(urllib.request.Request(f"{website_url}/sign-in", data=form, method="POST"),
                    timeout=10)
    except urllib.error.HTTPError as err:
        assert err.code == 303
        return err.headers["Location"]
    raise AssertionError("the sign-in form did not redirect")


def page_text(app) -> str:
    return app.driver.execute_script("return document.body ? document.body.innerText : ''")


def button(app, name):
    """The visible button whose text or title is `name`, or None."""
    return app.driver.execute_script(
        "return [...document.querySelectorAll('button')].find((b) => b.offsetParent !== null &&"
        " (b.textContent.trim() === arguments[0] || b.title === arguments[0])) || null", name)


def click(app, name, timeout=15.0):
    def enabled():
        el = button(app, name)
        return el if el is not None and el.is_enabled() else None

    wait_until(enabled, timeout=timeout, what=f'the "{name}" button').click()


CHAT_INPUT = '[placeholder="Enter a message"]'


def open_chat_row(app):
    """Opens the live view's chat row. "Chat" only opens it; a click lost while the window
    resizes into the live view is made again."""

    def row_open():
        if app.driver.find_elements(By.CSS_SELECTOR, CHAT_INPUT):
            return True
        with contextlib.suppress(WebDriverException):
            if (chat_button := button(app, "Chat")) is not None:
                chat_button.click()
        return False

    wait_until(row_open, timeout=30, interval=1.0, what="the chat row")


def type_into(app, selector, text):
    field = wait_until(lambda: app.driver.find_elements(By.CSS_SELECTOR, selector),
                       what=selector)[0]
    field.clear()
    field.send_keys(text)


def dev_stack(**backend_options):
    """The stand-ins (or, with TALVORA_E2E_BACKEND=server, talvora-server) on the development
    ports the page is built against, or None while another run holds those ports."""
    try:
        if server_stack.ON_SERVER:
            return server_stack.ServerStack()
        return start_stack(auth_port=8789, website_port=8788, backend_port=8787,
                           **backend_options)
    except OSError:
        return None


class SplitStack:
    """The auth and web-site stand-ins in this process and the backend stand-in in a process of
    its own with `backend_args` on its command line, on the development ports. The backend can be
    frozen (SIGSTOP) and thawed: while frozen, connections and requests get no answer at all."""

    BACKEND_PORT = 8787

    def __init__(self, log: Path, backend_args=()):
        secret, anon = standin.signing_secret(), standin.anon_key()
        self.auth = stack_module.auth_server.AuthServer("127.0.0.1", 8789, secret, anon, quiet=True)
        try:
            self.website = stack_module.website_server.WebsiteServer(
                "127.0.0.1", 8788, secret, self.auth.url, quiet=True)
        except BaseException:
            self.auth.server_close()
            raise
        self.backend_url = f"http://127.0.0.1:{self.BACKEND_PORT}"
        with open(log, "ab") as out:
            self.backend = Process(
                ["/usr/bin/python3", str(REPO / "devservices/backend/server.py"),
                 "--port", str(self.BACKEND_PORT), "--auth-url", self.auth.url, *backend_args],
                stdout=out)
        try:
            wait_until(self._backend_answers, timeout=60, interval=0.2,
                       what="the backend stand-in's process")
        except BaseException:
            self.backend.stop()
            self.website.server_close()
            self.auth.server_close()
            raise
        for server in (self.auth, self.website):
            server.start_background()

    def _backend_answers(self) -> bool:
        if not self.backend.alive():
            raise OSError("the backend stand-in did not start (is its port taken?)")
        try:
            backend_state(self.backend_url)
            return True
        except OSError:
            return False

    @property
    def auth_url(self) -> str:
        return self.auth.url

    @property
    def website_url(self) -> str:
        return self.website.url

    def freeze(self) -> None:
        os.kill(self.backend.pid, signal.SIGSTOP)

    def thaw(self) -> None:
        os.kill(self.backend.pid, signal.SIGCONT)

    def stop(self) -> None:
        if self.backend.alive():
            self.thaw()  # a stopped process takes SIGTERM only once it runs
        self.backend.stop()
        self.website.stop()
        self.auth.stop()


def split_stack(log: Path, backend_args=()):
    """A SplitStack, or None while another run holds the development ports."""
    try:
        return SplitStack(log, backend_args)
    except OSError:
        return None


class Interview:
    """Everything an interview needs, the app signed in and showing the setup panel; the
    recognition stand-in knows `phrases` and gets `recognition_args`, the backend stand-in
    `backend_options` (see devservices/common/stack.py). With `backend_args` (a list, maybe
    empty) the backend stand-in runs in a process of its own with those arguments instead (see
    SplitStack). The app keeps its data in `app_home`, so that restart_app() finds it again."""

    def __init__(self, compositor=True, phrases=PHRASES, recognition_args=(),
                 backend_options=None, backend_args=None):
        self.root = Path(tempfile.mkdtemp(prefix="talvora-interview-"))
        self.parts = []
        try:
            self.xserver = self._keep(XServer(width=1280, height=800, compositor=compositor))
            self.pulse = self._keep(Pulse(self.root))
            self.recognition = self._keep(Recognition(self.root, phrases, recognition_args))
            self.keyring = self._keep(Keyring(self.root / "keyring"))
            # The page is built against the development ports of the stand-ins.
            if backend_args is None:
                stack = lambda: dev_stack(**(backend_options or {}))  # noqa: E731
            else:
                stack = lambda: split_stack(self.root / "backend.log", backend_args)  # noqa: E731
            self.stack = self._keep(wait_until(stack, timeout=300, interval=1.0,
                                               what="the stand-ins' development ports"))
            set_balance(self.stack.backend_url, 5)
            self.app_env = {"DBUS_SESSION_BUS_ADDRESS": self.keyring.address, **self.pulse.env,
                            **self.recognition.env}
            self.app_home = self.root / "app-home"
            self.app_home.mkdir(mode=0o700)
            self.app = self._keep(App(self.xserver, extra_env=self.app_env, home=self.app_home,
                                      args=[callback_url(self.stack.website_url)]))
            wait_until(lambda: "5 Credits" in page_text(self.app), timeout=30,
                       what="the signed-in setup panel")
        except BaseException:
            self.stop()
            raise

    def _keep(self, part):
        self.parts.append(part)
        return part

    def restart_app(self):
        """Quits the app and starts it again on the same data folder and keyring, where it finds
        its sign-in and the page's storage."""
        self.app.stop()
        self.parts.remove(self.app)
        self.app = self._keep(App(self.xserver, extra_env=self.app_env, home=self.app_home))
        return self.app

    def start_session(self, kind="Full session"):
        """Prepares a session of this kind through the wizard and starts it."""
        app = self.app
        click(app, kind)
        click(app, "Next")
        type_into(app, 'input[placeholder="Enter company name"]', COMPANY)
        type_into(app, 'textarea[placeholder="Paste the job description..."]', JOB)
        click(app, "Paste text")
        type_into(app, 'textarea[placeholder="Paste your resume text here..."]', RESUME)
        click(app, "Save Resume")
        click(app, "Next")
        click(app, "Create Free Session" if kind == "Free session" else "Create Session")
        wait_until(lambda: button(app, "AI Answer"), timeout=30, what="the live view")
        # System audio starts by itself with the session's recognition key.
        wait_until(lambda: button(app, "System").get_attribute("aria-pressed") == "true",
                   timeout=30, what="system audio on")

    def screenshot(self, path: Path) -> None:
        subprocess.run(["import", "-window", "root", str(path)],
                       env=dict(os.environ, **self.xserver.env()), check=True, timeout=30)

    def clipboard(self) -> str:
        """The text on the X display's clipboard."""
        script = ("import gi; gi.require_version('Gdk', '3.0'); gi.require_version('Gtk', '3.0'); "
                  "from gi.repository import Gdk, Gtk; "
                  "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
        return subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                              env=dict(os.environ, **self.xserver.env()), timeout=30).stdout

    def stop(self):
        for part in reversed(self.parts):
            try:
                part.stop()
            except Exception:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


def chips(app) -> list:
    return app.driver.execute_script(
        "return [...document.querySelectorAll('[data-testid=question-chip] .chip-text')]"
        ".map(e => e.textContent)")


def answer_text(app) -> str:
    return app.driver.execute_script(
        "const e = document.querySelector('[data-testid=answer-text]'); return e ? e.textContent : ''")


def transcript(app) -> str:
    return app.driver.execute_script(
        "const e = document.querySelector('.transcript-text'); return e ? e.textContent : ''")

