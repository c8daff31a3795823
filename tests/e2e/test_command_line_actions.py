"""The command-line actions (talvora --toggle-window, --toggle-listening, --hide) with the real
executable: second launches hand them to the running instance over the session bus, where they do
what the global shortcuts do. The window's state is read from X11 (is it mapped?) and from the
shell; "toggle-listening" is caught by listeners in the page. Also: a first launch with an
action, unknown options, and a launch without a session bus."""

import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import App, app_binary, private_env, text_of, wait_until
from session_helpers import SERVICE, start_first_instance

LISTEN = """
  const [name, tag, done] = arguments;
  window.__events = window.__events || [];
  window.__TALVORA__.listen(name, (payload) => window.__events.push([tag, payload]))
    .then(() => done(true));
"""


def launch(env, *args):
    """A second launch of the real binary; returns (exit status, standard error)."""
    done = subprocess.run([app_binary(), *args], env=env, capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stderr


def mapped(env) -> bool:
    """Whether a window named Talvora is mapped on the X server."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Talvora$"],
                           env=env, capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


@pytest.fixture
def driven_app(xserver, desktop):
    """The app under WebDriver on the desktop's session bus, holding the single-instance name."""
    application = App(xserver, extra_env={
        "DBUS_SESSION_BUS_ADDRESS": desktop.env["DBUS_SESSION_BUS_ADDRESS"]})
    try:
        wait_until(lambda: desktop.name_owned(SERVICE), timeout=30, what="the instance on the bus")
        yield application
    finally:
        application.stop()


def test_second_launches_run_the_shortcut_actions_in_the_running_app(driven_app, desktop):
    app = driven_app
    app.driver.execute_async_script(LISTEN, "toggle-listening", "a")
    app.driver.execute_async_script(LISTEN, "toggle-listening", "b")
    wait_until(lambda: mapped(desktop.env), timeout=30, what="the window mapped at start")

    def events():
        return app.driver.execute_script("return window.__events || []")

    # (action, whether the window is shown afterwards, listening events seen by each listener)
    steps = [
        ("--toggle-window", False, 0),
        ("--toggle-window", True, 0),
        ("--hide", False, 0),
        ("--hide", False, 0),
        # Listening neither shows the window nor needs it shown.
        ("--toggle-listening", False, 1),
        ("--toggle-window", True, 1),
        ("--toggle-listening", True, 2),
    ]
    for action, shown, heard in steps:
        status, err = launch(desktop.env, action)
        assert status == 0, f"{action}: {err}"
        # The second launch returns once the running instance has carried the action out.
        assert app.value("plugin:window|is_visible") is shown, action
        wait_until(lambda: mapped(desktop.env) is shown, timeout=30,
                   what=f"the window {'mapped' if shown else 'unmapped'} after {action}")
        wait_until(lambda: len(events()) == 2 * heard, timeout=30,
                   what=f"{2 * heard} listening events after {action}")
    assert sorted(events()) == [["a", None], ["a", None], ["b", None], ["b", None]]

    lines = app.log().splitlines()
    assert lines.count("[command-line] --hide from a second launch") == 2
    assert lines.count("[command-line] --toggle-listening from a second launch") == 2
    # Actions are no sign-in hand-off: nothing of that path ran.
    assert not any(line.startswith("[single-instance] Second instance args") for line in lines)


def test_several_actions_in_one_launch_run_in_their_order(driven_app, desktop):
    wait_until(lambda: mapped(desktop.env), timeout=30, what="the window mapped at start")
    status, err = launch(desktop.env, "--hide", "--toggle-window")
    assert status == 0, err
    assert driven_app.value("plugin:window|is_visible") is True
    lines = driven_app.log().splitlines()
    assert lines.index("[command-line] --hide from a second launch") < \
        lines.index("[command-line] --toggle-window from a second launch")


@pytest.mark.parametrize("args,message", [
    (["--frobnicate"], "unknown option --frobnicate"),
    (["--toggle-window=1"], "unknown option --toggle-window=1"),
    (["-h"], "unknown option -h"),
    (["--hide", "talvora://auth/callback?access_token=a&refresh_token=b"],
     "--hide: actions take no other arguments"),
])
def test_a_launch_with_a_bad_option_fails_and_leaves_the_running_app_alone(desktop, args,
                                                                           message):
    app, log = start_first_instance(desktop)
    wait_until(lambda: mapped(desktop.env), timeout=30, what="the window mapped at start")
    before = text_of(log)

    status, err = launch(desktop.env, *args)
    assert status == 2
    assert f"talvora: {message}" in err.splitlines()
    assert "talvora --help" in err
    # A good launch afterwards is handled: the bad one reached nothing before it.
    assert launch(desktop.env, "--hide")[0] == 0
    wait_until(lambda: not mapped(desktop.env), timeout=30, what="the window hidden")
    added = [line for line in text_of(log)[len(before):].splitlines()
             if line.startswith(("[command-line]", "[single-instance]", "[deep-link]"))]
    assert added == ["[command-line] --hide from a second launch"]
    assert app.alive()


def test_a_first_launch_with_an_action_starts_normally_without_applying_it(desktop):
    app, log = start_first_instance(desktop, "--toggle-window")
    wait_until(lambda: mapped(desktop.env), timeout=30, what="the window of the first launch")
    line = ("[command-line] --toggle-window: no running Talvora to hand it to; this launch "
            "started Talvora normally and did not apply it")
    wait_until(lambda: line in text_of(log).splitlines(), timeout=30, what=line)
    # It is the running instance now: the same action from a second launch acts on it.
    assert launch(desktop.env, "--toggle-window")[0] == 0
    wait_until(lambda: not mapped(desktop.env), timeout=30, what="the window hidden")
    assert app.alive()


def test_without_a_session_bus_an_action_starts_no_copy_of_the_app(xserver):
    with tempfile.TemporaryDirectory(prefix="talvora-nobus-") as home:
        runtime = Path(home) / "run"
        runtime.mkdir(mode=0o700)
        env = private_env(Path(home), runtime, **xserver.env(), NO_AT_BRIDGE="1")
        status, err = launch(env, "--toggle-window")
        assert status == 1
        assert "no D-Bus session bus" in err
        assert not mapped(env)
