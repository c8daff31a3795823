"""Inputs from other processes and from the page never take the running app down: a second
launch whose callback argument is not valid UTF-8, URLs opened over D-Bus, and facility
operations called with arguments of the wrong type. Each is answered or ignored, and the app
keeps serving afterwards."""

import subprocess

import pytest

from harness import App, Process, app_binary, private_env, text_of, wait_until
from session_helpers import SERVICE, start_first_instance

OBJECT_PATH = "/dev/talvora/app"
FORWARDED = "[single-instance] Forwarding auth callback to running instance"


def still_serving(desktop, log):
    """A well-formed second launch is still handled: the instance is alive and its loop runs."""
    count = text_of(log).splitlines().count(FORWARDED)
    second, _ = desktop.launch("talvora://auth/callback?code=after")
    assert second.popen.wait(30) == 0
    wait_until(lambda: text_of(log).splitlines().count(FORWARDED) > count, timeout=30,
               what="the instance to handle a later launch")


def assert_no_abort(log):
    text = text_of(log)
    assert "terminate called" not in text
    assert "failed internally" not in text


@pytest.mark.parametrize("argument", [
    b"talvora://auth/callback?code=\xff\xfe",
    b"talvora://auth/callback?code=\xc3",               # cut short
    b"talvora://auth/callback?code=\xed\xa0\x80x",      # a surrogate
    b"talvora://auth/callback?\xf4\x90\x80\x80=" + b"\x80" * 4096,
])
def test_second_launch_with_bytes_that_are_not_utf8(desktop, argument):
    app, log = start_first_instance(desktop)
    count = text_of(log).splitlines().count(FORWARDED)
    second, _ = desktop.launch(argument)
    assert second.popen.wait(30) == 0
    wait_until(lambda: text_of(log).splitlines().count(FORWARDED) > count, timeout=30,
               what="the forwarded callback")
    still_serving(desktop, log)
    assert app.alive()
    assert_no_abort(log)


def test_urls_opened_over_dbus(desktop):
    app, log = start_first_instance(desktop)
    uris = "['talvora://auth/callback?code=%FF%FE', 'talvora://auth/callback?n=\u00e9\u2028x']"
    subprocess.run(["gdbus", "call", "--session", "--dest", SERVICE, "--object-path",
                    OBJECT_PATH, "--method", "org.freedesktop.Application.Open", uris, "{}"],
                   env=desktop.env, check=True, capture_output=True, timeout=30)
    wait_until(lambda: "[deep-link] Received URL: talvora://auth/callback" in text_of(log),
               timeout=30, what="the opened URLs")
    still_serving(desktop, log)
    assert app.alive()
    assert_no_abort(log)


WRONG_TYPES = [
    ("plugin:window|set_position", {"x": "a", "y": 2}, "`x`"),
    ("plugin:window|set_position", {"x": 1}, "`y`"),
    ("plugin:window|set_position", {"x": 1e300, "y": 0}, "invalid window position"),
    ("plugin:window|set_size", {"width": [1], "height": 2}, "`width`"),
    ("plugin:window|set_size", {"width": -5, "height": 2}, "invalid window size"),
    ("plugin:window|set_min_size", {"width": 10, "height": {"h": 1}}, "`height`"),
    ("plugin:process|exit", {"code": "zero"}, "`code`"),
    ("plugin:process|exit", {"code": 1.5}, "`code`"),
    ("plugin:process|exit", {"code": 2**40}, "`code`"),
    ("plugin:shell|open", {"path": 7}, "`path`"),
    ("plugin:event|emit", {"event": None}, "`event`"),
    ("set_opacity", {"opacity": "half"}, "`opacity`"),
    ("save_auth_tokens", {"accessToken": 1, "refreshToken": 2}, "`accessToken`"),
]


def test_wrong_typed_arguments_are_refused_with_a_clear_error(xserver):
    app = App(xserver)
    try:
        for cmd, args, names in WRONG_TYPES:
            reply = app.invoke(cmd, args)
            assert reply["ok"] is False, (cmd, args, reply)
            assert names in reply["error"], (cmd, args, reply)
        assert app.value("plugin:app|version")
        assert app.value("plugin:window|is_visible") is True
        assert "terminate called" not in app.log()
    finally:
        app.stop()


OVERSIZED = [
    ("plugin:window|set_size", {"width": 32767, "height": 32767}),
    ("plugin:window|set_size", {"width": 999999, "height": 440}),
    ("set_window_size", {"width": 440, "height": 1e6}),
    ("plugin:window|set_min_size", {"width": 40000, "height": 40000}),
    ("set_min_size", {"width": 1e6, "height": 1e6}),
]


def test_oversized_window_requests_keep_the_page(xserver):
    """A window some ten thousand pixels wide ends the web process and with it the page's state:
    sizes are held to the monitor, and the page that asked is the page that is still there."""
    app = App(xserver)
    try:
        app.driver.execute_script("window.__untouched = true;")
        for cmd, args in OVERSIZED:
            reply = app.invoke(cmd, args)
            assert reply["ok"] is True, (cmd, args, reply)
            wait_until(lambda: app.value("plugin:window|is_visible"), what="the window")
        # The minimum asked for last is the whole monitor (Xvfb's 1920x1080); once the window has
        # that size, its view has been painted at it.
        wait_until(lambda: app.value("plugin:window|outer_size") == {"width": 1920, "height": 1080},
                   timeout=30, what="the window to fill the monitor")
        assert app.driver.execute_script("return window.__untouched === true;")
        assert "web process ended" not in app.log()
    except BaseException:
        # Once under heavy load the web driver's call failed with no message: keep the app's
        # own account of what happened with the failure.
        print(app.log()[-6000:])
        raise
    finally:
        app.stop()


def test_no_session_bus_is_started_when_none_runs(xserver, tmp_path):
    """Neither the environment nor the runtime folder names a session bus: the app runs without
    one. GLib would otherwise start a bus for the display through dbus-launch (for the
    application's registration, the accessibility bridge, the web engine), and that bus and its
    accessibility daemons would outlive the app. Started directly: the web driver would start a
    bus of its own."""
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    log = tmp_path / "app.log"
    with open(log, "wb") as out:
        app = Process([app_binary()], env=private_env(tmp_path, runtime, **xserver.env()),
                      stdout=out)
    try:
        wait_until(lambda: "Token check failed: Auth error: Secret Service unavailable: no D-Bus "
                           "session bus" in text_of(log), timeout=60, what="the page's start")
        wait_until(lambda: "Startup reapply phase 1: 10/20" in text_of(log), timeout=30,
                   what="five seconds of running")
        assert app.alive()
        assert not (tmp_path / ".dbus").exists(), "dbus-launch left its address file"
        assert not (runtime / "dbus-1").exists(), "a bus ran in the runtime folder"
        assert not (runtime / "at-spi").exists(), "the accessibility bus was started"
    finally:
        app.stop()
