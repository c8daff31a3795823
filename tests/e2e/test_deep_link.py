"""The sign-in hand-off with the real executable, run as a desktop would run it (no WebDriver, so
the single-instance hand-off is live): a callback URL at launch, a callback URL from a second
launch while the first runs, and URLs of the scheme with another path. The page's own reaction,
saving the tokens in a private keyring, shows in the executable's "[auth]" line (the page may
sign out again at once: no backend runs here). No line the processes print may contain a token
value."""

import pytest

from harness import app_binary, text_of, wait_until
from session_helpers import start_first_instance

SAVED = "[auth] tokens saved to keyring"


def callback(access, refresh):
    return f"talvora://auth/callback?access_token={access}&refresh_token={refresh}&type=bearer"


def assert_no_token_printed(desktop, *tokens):
    for line in desktop.printed_lines():
        for token in tokens:
            assert token not in line, f"token printed: {line!r}"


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
