"""A monkey at the page bridge: a few thousand invocations of every command and facility name
with random JSON arguments (wrong types, huge strings, lone surrogates, deep nesting), sent in
batches from inside the page. Every call must be answered with a value or an error text, and the
app must stay alive and keep serving.

The names come from the command registrations and the capability table in the sources, so a new
command is covered without touching this file. Commands that end the process are left out (their
argument checks have their own test). Without a session bus the credential commands fail at
once, without a sound server the captures do, the recognition host is a port nobody listens on,
and URLs that the app opens go to a handler that does nothing."""

import json
import random
import re
import shutil
import tempfile
from pathlib import Path

from harness import REPO, App

ENDS_THE_PROCESS = {"quit_app", "plugin:process|exit", "plugin:process|restart"}
UNKNOWN = ["no_such_command", "", "plugin:", "plugin:window|", "plugin:window|no_such_op",
           "plugin:nope|x", "plugin:window|set_position|x", "PLUGIN:app|version"]


def command_names():
    names = set()
    for source in (REPO / "src" / "commands").glob("*.cpp"):
        names.update(re.findall(r'table\.add\("([a-z_]+)"', source.read_text()))
    return names


def facility_names():
    config = (REPO / "src" / "app" / "app_config.cpp").read_text()
    names = set()
    for facility, operations in re.findall(r'allow\(\s*config,\s*"([a-z-]+)",\s*\{([^}]*)\}',
                                           config):
        names.update(f"plugin:{facility}|{op}" for op in re.findall(r'"([a-z_]+)"', operations))
    return names


KEYS = ["x", "y", "width", "height", "code", "path", "event", "payload", "opacity", "apiKey",
        "accessToken", "refreshToken", "content", "filename", "label", "value", "eventId", "text",
        ""]

# Strings that are not valid UTF-16: lone and reversed surrogates. JSON carries them as \u
# escapes, and the page's JSON.parse turns them into the JavaScript strings they stand for.
BROKEN_TEXT = ["\ud800", "\udc00", "a\ud800b", "\udc00\ud800", "\ud800\ud800", "\udbff"]


def random_text(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return "".join(rng.choice("aé€😀\u2028\\\"\n\x00<>/%") for _ in range(rng.randrange(20)))
    if kind == 1:
        return rng.choice(["https://example.com/x", "talvora://auth/callback?code=x", "../../etc",
                           "file:///etc/passwd", "mailto:someone", "javascript:alert(1)", "",
                           "tel:+123", "/", ".", "..", "a/../../b"])
    if kind == 2:
        # Built in the page (see BATCH): a million characters need not cross the driver.
        return {"$repeat": rng.choice(["x", "é", "\ud800"]),
                "times": rng.choice([1000, 100_000, 1_000_000])}
    if kind == 3:
        return rng.choice(BROKEN_TEXT)
    return "".join(rng.choice(BROKEN_TEXT + ["a", "/", "é"]) for _ in range(8))


def random_number(rng):
    return rng.choice([0, -1, 1, 0.5, -0.0, 5e-324, 440, 1920, 32767, 32768, 999_999.5, 1e6, -1e6,
                       2**31, -2**31 - 1, 2**53 + 1, 2**64, 1e308, -1e308,
                       rng.uniform(-2e6, 2e6), rng.randrange(-10**6, 10**6)])


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2):
        return random_number(rng)
    if kind in (3, 4):
        return random_text(rng)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 6:
        return {rng.choice(KEYS): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}
    nested = rng.choice([None, 1, "x"])
    for _ in range(rng.choice([50, 300, 900])):
        nested = [nested] if rng.random() < 0.5 else {"a": nested}
    return nested


# The arguments that names read, and of which kind: half of the calls give these, with a value of
# the right kind about half of the time, so that calls get past the argument checks too.
NUMBERS = {"opacity", "width", "height", "x", "y", "code"}
ARGUMENTS = {
    "set_opacity": ["opacity"], "set_window_size": ["width", "height"],
    "set_min_size": ["width", "height"], "plugin:window|set_size": ["width", "height"],
    "plugin:window|set_min_size": ["width", "height"], "plugin:window|set_position": ["x", "y"],
    "export_transcript": ["content", "filename"], "copy_to_clipboard": ["text"],
    "set_deepgram_key": ["apiKey"],
    "save_auth_tokens": ["accessToken", "refreshToken"], "plugin:shell|open": ["path"],
    "plugin:event|emit": ["event", "payload"], "plugin:event|emit_to": ["event", "payload"],
    "plugin:event|unlisten": ["event", "eventId"],
}


def typed_value(rng, key):
    if rng.random() < 0.5:
        return random_value(rng)
    return random_number(rng) if key in NUMBERS else random_text(rng)


def random_args(rng, name):
    if name in ARGUMENTS and rng.random() < 0.5:
        return {key: typed_value(rng, key) for key in ARGUMENTS[name]}
    if rng.random() < 0.1:
        return random_value(rng)  # not even an object
    return {rng.choice(KEYS): random_value(rng) for _ in range(rng.randrange(4))}


# Runs one batch inside the page. The calls arrive as JSON text (deep nesting and lone surrogates
# pass through the driver unharmed that way); every invocation either settles or is reported as
# unanswered after the batch's time limit.
BATCH = """
  const [text, limitMs, done] = arguments;
  const calls = JSON.parse(text, (key, value) =>
    value !== null && typeof value === 'object' && typeof value.$repeat === 'string'
      ? value.$repeat.repeat(value.times) : value);
  const results = calls.map(() => null);
  const settle = calls.map(([cmd, args], i) =>
    window.__TALVORA__.invoke(cmd, args).then(
      () => { results[i] = 'ok'; },
      (error) => { results[i] = typeof error === 'string' ? 'error' : 'odd:' + typeof error; }));
  const timer = new Promise((resolve) => setTimeout(resolve, limitMs));
  Promise.race([Promise.all(settle), timer]).then(() => done(results));
"""

DESKTOP_ENTRY = """[Desktop Entry]
Type=Application
Name=Opens nothing
Exec=true %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
"""


def home_with_an_inert_url_handler() -> Path:
    """A home whose default handler for web, mail and phone links is `true`."""
    home = Path(tempfile.mkdtemp(prefix="talvora-e2e-"))
    applications = home / "data" / "applications"
    applications.mkdir(parents=True)
    (applications / "opens-nothing.desktop").write_text(DESKTOP_ENTRY)
    (home / "config").mkdir()
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(
            f"x-scheme-handler/{scheme}=opens-nothing.desktop\n"
            for scheme in ("http", "https", "mailto", "tel")))
    return home


def test_every_call_is_answered_and_the_app_survives(xserver):
    names = sorted((command_names() | facility_names()) - ENDS_THE_PROCESS) + UNKNOWN
    assert "start_mic_capture" in names and "plugin:window|set_position" in names
    rng = random.Random(12)
    home = home_with_an_inert_url_handler()
    app = App(xserver, home=home, extra_env={"TALVORA_DEV_DEEPGRAM_HOST": "127.0.0.1:1"})
    try:
        app.driver.set_script_timeout(300)
        total = 0
        # Every name at least once, then random ones.
        order = names + [rng.choice(names) for _ in range(3000 - len(names))]
        for batch in range(0, len(order), 100):
            calls = [[name, random_args(rng, name)] for name in order[batch:batch + 100]]
            results = app.driver.execute_async_script(BATCH, json.dumps(calls), 120_000)
            unanswered = [calls[i][0] for i, r in enumerate(results) if r is None]
            assert not unanswered, f"calls from {batch}: no answer for {unanswered[:10]}"
            odd = [(calls[i][0], r) for i, r in enumerate(results) if r not in ("ok", "error")]
            assert not odd, f"calls from {batch}: failures that are not texts: {odd[:5]}"
            total += len(calls)
            app.value("show_window")
        assert total == len(order)
        assert app.value("plugin:app|version")
        assert app.value("plugin:window|is_visible") is True
        log = app.log()
        assert "terminate called" not in log
        assert "failed internally" not in log
    finally:
        app.stop()
        shutil.rmtree(home, ignore_errors=True)
