"""Session setup end to end: the real app signed in through the web-site stand-in, the three
steps with a real résumé (DOCX, then PDF), the session started with the backend stand-in, whose
record shows the start body with the résumé's text, a heartbeat and a refreshed key (the
stand-in issues keys that live 130 s, so the page's first key check refreshes one; the first two
refresh attempts are refused, so the page's back-off runs for real). The résumé list survives a
restart of the app, in storage only the user can read.

Screenshots of the three steps are written to $TALVORA_SCREENSHOT_DIR when it is set."""

import json
import os
import stat
import sys
import urllib.request
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from harness import REPO, App, wait_until
from interview_helpers import EMAIL, backend_state, click, open_chat_row, page_text, set_balance
from server_stack import ON_SERVER, ServerStack
from test_sign_in import callback_from_web_site, keyring  # noqa: F401 (fixture)

sys.path.insert(0, str(REPO / "devservices" / "common"))

from stack import start_stack  # noqa: E402

FIXTURES = Path(__file__).resolve().parent / "fixtures"
KEY_TTL = 130  # seconds: the page refreshes keys with two minutes or less left


@pytest.fixture(scope="module")
def standins():
    # The page is built against the development ports of the stand-ins.
    stack = ServerStack() if ON_SERVER else start_stack(
        auth_port=8789, website_port=8788, backend_port=8787, deepgram_ttl=KEY_TTL)
    yield stack
    stack.stop()


def backend(standins, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(standins.backend_url + path, data=data,
                                     method="POST" if data else "GET",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as res:
        return json.load(res)


def sessions_of_user(standins):
    state = backend_state(standins.backend_url)
    user = next(u for u in state["users"] if u["email"] == EMAIL)
    return [s for s in state["sessions"] if s["user_id"] == user["id"]]


def posts_to(standins, path):
    return [r for r in backend(standins, "/dev/state")["requests"] if r["path"] == path]


def field(app, placeholder):
    """The field with this placeholder, once its step is on screen."""
    return wait_until(lambda: app.driver.find_elements(
        By.CSS_SELECTOR, f'[placeholder="{placeholder}"]'), timeout=30, what=placeholder)[0]


def screenshot(app, name):
    folder = os.environ.get("TALVORA_SCREENSHOT_DIR")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        app.driver.save_screenshot(str(Path(folder) / f"{name}.png"))


def selected_resume(app):
    marks = app.driver.find_elements(By.CSS_SELECTOR, ".resume-row.is-selected .resume-name")
    # textContent: the list may be scrolled out of the card's view
    return marks[0].get_attribute("textContent") if marks else None


def storage_files(home: Path):
    """Files of the web view's storage that hold the résumé list."""
    key = "talvora.resumes"
    found = []
    for path in home.rglob("*"):
        if path.is_file() and not path.is_symlink():
            data = path.read_bytes()
            if key.encode() in data or key.encode("utf-16-le") in data:
                found.append(path)
    return found


@pytest.mark.parametrize("resume", ["resume.docx", "resume.pdf"])
def test_prepare_and_start_a_session(xserver, standins, keyring, tmp_path, resume):
    set_balance(standins.backend_url, 5)
    env = {"DBUS_SESSION_BUS_ADDRESS": keyring.address}
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    app = App(xserver, extra_env=env, args=[callback_from_web_site(standins)], home=home)
    try:
        wait_until(lambda: "5 Credits" in page_text(app), timeout=30, what="the signed-in credits")
        wait_until(lambda: "Select Session Type" in page_text(app), what="the type step")
        screenshot(app, "1-type")
        click(app, "Next")
        # The type step's own "Next" may still be on screen: wait for the details step first.
        field(app, "Enter company name")

        # Details: a refused Next shows what is missing.
        click(app, "Next")
        wait_until(lambda: "Company name is required" in page_text(app), timeout=30,
                   what="the validation")
        assert "Please upload or paste a resume" in page_text(app)
        chooser = app.driver.find_element(By.CSS_SELECTOR, 'input[type="file"]')
        chooser.send_keys(str(FIXTURES / resume))
        wait_until(lambda: selected_resume(app) == resume, timeout=30, what="the uploaded résumé")
        assert "Please upload or paste a resume" not in page_text(app)
    finally:
        app.stop()

    # The résumé list outlives the app, in the app's data folder, which only the user may enter.
    # The web view's storage may still be writing it while the app goes down: wait for it.
    files = wait_until(lambda: storage_files(home), timeout=20, interval=0.2,
                       what="the stored résumé list under the app's home")
    private = home / "data" / "talvora"
    assert stat.S_IMODE(private.stat().st_mode) == 0o700
    assert all(private in path.parents for path in files), files

    app = App(xserver, extra_env=env, home=home)
    try:
        wait_until(lambda: "5 Credits" in page_text(app), timeout=30, what="the stored sign-in")
        click(app, "Next")
        wait_until(lambda: selected_resume(app) == resume, what="the restored résumé")

        field(app, "https://jobs.example.com/posting/12345").send_keys(
            standins.job_post.url if ON_SERVER else standins.backend_url + "/dev/job-post")
        click(app, "Scrape and Fill")
        wait_until(lambda: field(app, "Enter company name").get_attribute("value")
                   == "Northwind Robotics", timeout=20, what="the scraped company")
        assert field(app, "Paste the job description...").get_attribute("value").startswith(
            "Platform Engineer at Northwind Robotics.")
        screenshot(app, "2-details")
        click(app, "Next")

        wait_until(lambda: "Extra Context/Instructions" in page_text(app), what="the settings step")
        field(app, "e.g. use casual tone, focus on Python experience...").send_keys("Keep it short")
        assert "You currently have 5 credits remaining." in page_text(app)
        screenshot(app, "3-settings")
        if not ON_SERVER:  # the first two key refreshes fail: the page backs off and tries again
            backend(standins, "/dev/faults", {"path": "/api/refresh-deepgram-key", "mode": "5xx",
                                              "times": 2})
            refreshes_before = len(posts_to(standins, "/api/refresh-deepgram-key"))
        earlier = {s["id"] for s in sessions_of_user(standins)}
        click(app, "Create Session")

        live = wait_until(lambda: [s for s in sessions_of_user(standins) if s["id"] not in earlier],
                          timeout=30, what="the new session")[0]
        body = live["start_body"]
        assert body["mode"] == "full" and body["company"] == "Northwind Robotics"
        assert body["job_description"].startswith("Platform Engineer at Northwind Robotics.")
        assert body["resume_content"].startswith("Grace Hopper")
        assert "Senior software engineer." in body["resume_content"]
        assert body["extra_instructions"] == "Keep it short"
        assert (body["language"], body["app_version"]) == ("en", "2.2.0")
        assert body["client_instance_id"]
        wait_until(lambda: "Select Session Type" not in page_text(app), what="the live view")

        def running():
            return next(s for s in sessions_of_user(standins) if s["id"] == live["id"])
        if not ON_SERVER:  # the server's keys live ten minutes, past this test
            wait_until(lambda: running()["key_refreshes"] >= 1, timeout=60,
                       what="the key check refreshing a key that is about to expire")
            # two refused, then the one that got the key
            assert len(posts_to(standins, "/api/refresh-deepgram-key")) - refreshes_before >= 3
        wait_until(lambda: running()["heartbeats"] >= 1, timeout=120, what="a heartbeat")
        assert not running()["ended"]
    finally:
        app.stop()


QUESTION = "Why do you want to work at Northwind?"
ANSWER_END = "what you’d do differently next time."  # the stand-in's answers end so


def start_typed_session(xserver, standins, env, company):
    """Signs in, types the job, pastes a résumé and starts a full session: (app, session id)."""
    set_balance(standins.backend_url, 5)
    app = App(xserver, extra_env=env, args=[callback_from_web_site(standins)])
    wait_until(lambda: "5 Credits" in page_text(app), timeout=30, what="the signed-in credits")
    click(app, "Next")
    field(app, "Enter company name").send_keys(company)
    field(app, "Paste the job description...").send_keys("Platform Engineer, Python and Go")
    click(app, "Paste text")
    field(app, "Paste your resume text here...").send_keys("Grace Hopper, compilers and COBOL")
    click(app, "Save Resume")
    click(app, "Next")
    earlier = {s["id"] for s in sessions_of_user(standins)}
    click(app, "Create Session")
    session = wait_until(lambda: [s for s in sessions_of_user(standins) if s["id"] not in earlier],
                         timeout=30, what="the new session")[0]
    return app, session["id"]


def ask_in_chat(app):
    """Asks a question through the chat row; the answer and the question are then queued."""
    open_chat_row(app)
    field(app, "Enter a message").send_keys(QUESTION)
    click(app, "Send")
    wait_until(lambda: ANSWER_END in page_text(app), timeout=30, what="the streamed answer")


def session_state(standins, session_id):
    return next(s for s in sessions_of_user(standins) if s["id"] == session_id)


def stored_contents(standins, session_id):
    return [(m["role"], m["content"]) for m in session_state(standins, session_id)["messages"]]


@pytest.fixture
def faults(standins):
    if ON_SERVER:
        pytest.skip("needs the backend stand-in's injected faults")
    switched = []

    def switch(path, mode, **extra):
        switched.append(path)
        backend(standins, "/dev/faults", {"path": path, "mode": mode, **extra})

    yield switch
    for path in switched:
        backend(standins, "/dev/faults", {"path": path, "mode": None})


def test_end_session_stores_the_queued_messages_and_lists_the_session(
        xserver, standins, keyring, request):
    app, session_id = start_typed_session(
        xserver, standins, {"DBUS_SESSION_BUS_ADDRESS": keyring.address}, "Contoso Labs")
    try:
        # The first send of the batch (by the 30-s flush or by the end) is refused; the end
        # sends it again. (talvora-server takes it at once.)
        if not ON_SERVER:
            sends_before = len(posts_to(standins, "/api/store-messages"))
            request.getfixturevalue("faults")("/api/store-messages", "5xx", times=1)
        ask_in_chat(app)
        click(app, "End session")  # the toolbar's button, then the dialog's
        click(app, "End Session")

        wait_until(lambda: session_state(standins, session_id)["ended"], timeout=30,
                   what="the session's end")
        assert session_state(standins, session_id)["end_reason"] == "user_ended"
        stored = stored_contents(standins, session_id)
        assert [role for role, _ in stored] == ["interviewer", "ai_response"]
        assert stored[0][1] == QUESTION and stored[1][1].endswith(ANSWER_END)
        if not ON_SERVER:
            assert len(posts_to(standins, "/api/store-messages")) - sends_before == 2

        # Back on the setup panel, the session tab lists it.
        click(app, "Past Sessions")
        wait_until(lambda: "Contoso Labs" in page_text(app), timeout=20, what="the listed session")
        assert "Full" in page_text(app) and "1 AI" in page_text(app)
    finally:
        app.stop()


def test_a_session_the_backend_ends_loses_no_queued_message(xserver, standins, keyring, faults):
    app, session_id = start_typed_session(
        xserver, standins, {"DBUS_SESSION_BUS_ADDRESS": keyring.address}, "Fabrikam")
    try:
        # Nothing is stored until the backend has ended the session, so the messages are still
        # queued when the next heartbeat learns of the end.
        faults("/api/store-messages", "5xx")
        ask_in_chat(app)
        faults("/api/session-heartbeat", "ended", times=1)
        wait_until(lambda: session_state(standins, session_id)["ended"], timeout=60,
                   what="the heartbeat that ends the session")
        assert stored_contents(standins, session_id) == []
        faults("/api/store-messages", None)  # the end's retries now get through
        wait_until(lambda: len(stored_contents(standins, session_id)) == 2, timeout=30,
                   what="the queued messages stored after the end")
        wait_until(lambda: "The session was ended by the server." in page_text(app),
                   what="the server's end shown in the live view")
        state = session_state(standins, session_id)
        assert state["ended"] and state["end_reason"] == "server_ended"
        assert stored_contents(standins, session_id)[0] == ("interviewer", QUESTION)
        ends = [r["body"] for r in posts_to(standins, "/api/session-end")]
        assert {"session_id": session_id, "end_reason": "server_ended"} in ends
    finally:
        app.stop()
