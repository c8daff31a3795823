"""A session's faults end to end, with the real app against the stand-ins or, with
TALVORA_E2E_BACKEND=server|server-postgres, against talvora-server:

- the backend unreachable mid-session, then back: the live view says it is reconnecting and
  returns to normal, heartbeats and key refreshes go on, and the page holds a recognition key
  the recognition service takes after the first key has expired; the same free session then
  reaches its ten-minute limit, whose automatic end puts the questions and answers on the
  clipboard;
- a backend that stalls at End: the captures stop at the click, the end is over within its
  bound, and what it could not send (a batch still on its way and the messages queued after
  it) is kept at once and reaches the backend at the account's next start, after a restart of
  the app;
- two accounts on one machine: neither sees the other's résumés.

Time is scaled for the outage: recognition keys live 180 s instead of 600 s, so the first key
is due for refresh a minute in, inside an outage from 0:45 to at least 2:15, and expires at
3:00, before a new recognition connection opens at 3:15 (as a ten-minute key would be at
minute 12 after an outage over its refresh at minute 8).

The stand-ins make the faults with their development hooks. talvora-server has none: its real
process is the fault. The outage is the server killed and started again on the same database and
ports; the stall is the whole process stopped (SIGSTOP) and resumed (SIGCONT). What the backend
received is read from its database: it keeps counts of heartbeats and key refreshes, not a log of
requests."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from datetime import datetime
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

import server_stack
from harness import REPO, App, wait_until
from server_stack import ON_SERVER
from interview_helpers import (CHAT_INPUT, EMAIL, QUESTION, Interview, Keyring, answer_text, backend_state,
                               button, callback_url, chips, click, dev_stack, open_chat_row, page_text,
                               set_balance, transcript, type_into)

sys.path.insert(0, str(REPO / "devservices" / "common"))

from standin import user_id_for  # noqa: E402

KEY_TTL = 180  # s: a key is refreshed when it has two minutes left
OUTAGE_FROM = 45  # s into the session, before the first key's refresh is due (at 60 s)
OUTAGE_AT_LEAST = 90  # s
FREE_LIMIT = 600  # s of session clock
RECONNECTING = "Reconnecting to the server…"
ENDING = "Ending the session…"
SETUP = "Select Session Type"
FIRST_QUESTION = "Why do you want to work at Northwind?"
SECOND_QUESTION = "What would you change in your first month?"
ANSWER_END = "what you’d do differently next time."  # the stand-in's answers end so
# talvora-server's offline answers are the stand-in's after a line saying no model is connected.
ANSWER_NOTICE = ("Offline answer: no language model is connected, so this only quotes what you"
                 " sent.\n" if ON_SERVER else "")


def epoch(text: str) -> float:
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def session_status(app):
    """The live view's status line, or None when it shows none."""
    return app.driver.execute_script(
        "const e = document.querySelector('[data-testid=session-status]');"
        " return e ? e.textContent : null")


def storage_item(app, key):
    raw = app.driver.execute_script("return localStorage.getItem(arguments[0])", key)
    return json.loads(raw) if raw is not None else None


def dev_post(backend_url, path, body):
    """POSTs to one of the backend stand-in's development hooks."""
    urllib.request.urlopen(urllib.request.Request(
        backend_url + path, data=json.dumps(body).encode(), method="POST",
        headers={"Content-Type": "application/json"}), timeout=10).read()


def posts(backend_url, path, since=0.0):
    return [r for r in backend_state(backend_url)["requests"]
            if r["path"] == path and r["at"] >= since]


def the_session(backend_url, known=()):
    """The one session the backend has besides `known`, once it has it."""
    def new():
        fresh = [s for s in backend_state(backend_url)["sessions"] if s["id"] not in known]
        return fresh[0] if len(fresh) == 1 else None
    return wait_until(new, timeout=30, what="the new session at the backend")


def session_by_id(backend_url, session_id):
    return next(s for s in backend_state(backend_url)["sessions"] if s["id"] == session_id)


def account_id(email):
    """The account's id, which keys what the page stores per account."""
    return server_stack.RUNNING.user_id(email) if ON_SERVER else user_id_for(email)


# The session's count of each request that talvora-server counts.
COUNTED = {"/api/session-heartbeat": "heartbeats", "/api/refresh-deepgram-key": "key_refreshes"}


def counter_since(backend_url, session_id, path, since):
    """A function that tells how many requests to `path` the backend has had from `since` on:
    the stand-in's request log, or (waiting for `since` first) the session's count at
    talvora-server less its count at `since`."""
    if not ON_SERVER:
        return lambda: len(posts(backend_url, path, since=since))
    sleep_until(since)
    base = session_by_id(backend_url, session_id)[COUNTED[path]]
    return lambda: session_by_id(backend_url, session_id)[COUNTED[path]] - base


def record(path: Path) -> list:
    """The recognition stand-in's record so far."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def clipboard(xserver) -> str:
    return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"],
                          capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, **xserver.env())).stdout


def sleep_until(moment: float) -> None:
    """Waits for a point of the scenario's schedule (wall clock); asserts nothing."""
    time.sleep(max(0.0, moment - time.time()))


def test_backend_outage_mid_session_then_the_free_limit_copies_the_qa(tmp_path):
    recognition_record = tmp_path / "recognition.jsonl"
    if ON_SERVER:
        with server_stack.configured(recognition_key_ttl_seconds=KEY_TTL):
            run = Interview(recognition_args=["--record", str(recognition_record)])
    else:
        run = Interview(backend_args=["--deepgram-ttl", str(KEY_TTL)],
                        recognition_args=["--record", str(recognition_record)])
    try:
        app, backend = run.app, run.stack.backend_url
        run.start_session("Free session")
        session = the_session(backend)
        started = epoch(session["started_at"])

        # The backend drops off the network: the stand-in's process is stopped, so connections
        # and requests (on new and on kept-alive connections alike) get no answer at all and
        # the page's requests time out, and nothing is served late, as with a dropped network.
        # talvora-server goes down instead (killed, then started again on the same database and
        # ports): connections are refused, and what the page sent meanwhile is never served.
        sleep_until(started + OUTAGE_FROM)
        stopped_at = time.time()
        if ON_SERVER:
            refreshes_before = session_by_id(backend, session["id"])["key_refreshes"]
            run.stack.kill()
        else:
            run.stack.freeze()
        try:
            # Two heartbeats (30 s apart) time out after 30 s each.
            wait_until(lambda: session_status(app) == RECONNECTING, timeout=150, interval=0.5,
                       what="the live view reconnecting")
            if folder := os.environ.get("TALVORA_SCREENSHOT_DIR"):
                Path(folder).mkdir(parents=True, exist_ok=True)
                run.screenshot(Path(folder) / "reconnecting.png")
            sleep_until(stopped_at + OUTAGE_AT_LEAST)
            assert session_status(app) == RECONNECTING
        finally:
            if ON_SERVER:
                run.stack.start()
            else:
                run.stack.thaw()
            resumed_at = time.time()
        print(f"outage {stopped_at - started:.0f}-{resumed_at - started:.0f} s into the session")
        # The outage covered the moment the first key was due for refresh.
        if ON_SERVER:
            assert refreshes_before == 0
        else:
            early = [r for r in posts(backend, "/api/refresh-deepgram-key") if r["at"] < stopped_at]
            assert early == []

        # Recovery tries again every 5, 10, 20, 30 s: the view returns to normal.
        wait_until(lambda: session_status(app) is None, timeout=120, interval=0.5,
                   what="the live view back to normal")
        # Requests sent during the outage are served as the process resumes; these came later.
        later = resumed_at + 10
        heartbeats = counter_since(backend, session["id"], "/api/session-heartbeat", later)
        refreshes = counter_since(backend, session["id"], "/api/refresh-deepgram-key", later)
        wait_until(lambda: heartbeats() >= 2,
                   timeout=150, interval=1.0, what="heartbeats after the outage")
        # The key got after the outage is refreshed again once it has two minutes left.
        wait_until(lambda: refreshes() >= 1,
                   timeout=150, interval=1.0, what="a key refresh after the outage")

        # After the first key's expiry, a new recognition connection opens with the page's key.
        sleep_until(started + KEY_TTL + 15)
        opened_from = time.monotonic()
        click(app, "Mic")
        wait_until(lambda: button(app, "Mic").get_attribute("aria-pressed") == "true",
                   timeout=60, what="the microphone on")
        handshakes = [(e["status"], e["key_refusal"]) for e in record(recognition_record)
                      if e["event"] == "handshake" and e["t"] >= opened_from]
        assert handshakes and all(h == (101, None) for h in handshakes), handshakes
        assert not session_by_id(backend, session["id"])["ended"]
        assert session_status(app) is None

        # A question and its answer, then the free limit.
        run.pulse.say(f"{QUESTION}?")
        wait_until(lambda: "led a team" in transcript(app).lower(), timeout=60,
                   what="the question in the transcript")
        wait_until(lambda: any("led a team" in c.lower() for c in chips(app)), timeout=30,
                   what="the question's chip")
        wait_until(lambda: button(app, "Previous Q&A") is not None
                   and "Structure it" in answer_text(app), timeout=60, what="the whole answer")
        assert time.time() < started + FREE_LIMIT - 60, "too late in the session to tell the limit"

        wait_until(lambda: SETUP in page_text(app), timeout=started + FREE_LIMIT + 120 - time.time(),
                   interval=1.0, what="the automatic end at the free limit")
        assert time.time() >= started + FREE_LIMIT
        # "Save Transcript" is on by default: the questions and answers are on the clipboard.
        copied = wait_until(lambda: clipboard(run.xserver), timeout=30, what="the clipboard")
        assert copied.startswith("Q1: "), copied
        question_line, _, rest = copied.partition("\n")
        assert "led a team" in question_line.lower(), copied
        assert rest.startswith("A1: ") and "Led a team of five engineers under pressure" in rest, copied
        ended = wait_until(lambda: session_by_id(backend, session["id"])["ended"], timeout=30,
                           what="the session's end at the backend")
        assert ended
    finally:
        run.stop()


def ask_in_chat(app, question):
    """Asks in the chat row and waits for the whole answer."""
    chat = CHAT_INPUT
    open_chat_row(app)
    type_into(app, chat, question)
    click(app, "Send")
    wait_until(lambda: answer_text(app).startswith(f"{ANSWER_NOTICE}Answering “{question}”")
               and ANSWER_END in answer_text(app), timeout=60, what="the streamed answer")


FLUSH_INTERVAL = 30  # s: the page sends its queued messages this often from the session's start


def next_flush(started, after):
    """The first of the page's periodic sends after `after` (wall clock)."""
    return started + FLUSH_INTERVAL * (int((after - started) // FLUSH_INTERVAL) + 1)


def faults(backend_url, paths, mode, **extra):
    for path in paths:
        dev_post(backend_url, "/dev/faults", {"path": path, "mode": mode, **extra})


def closings(events, connections):
    """The first moment each of these recognition connections (None: all) ended or was told to."""
    first = {}
    for e in events:
        if connections is not None and e.get("conn") not in connections:
            continue
        if e["event"] in ("close-stream", "idle-close", "drop", "closed", "gone"):
            first.setdefault(e["conn"], e["t"])
    return first


def test_an_end_the_backend_stalls_is_bounded_and_sent_at_the_next_start(tmp_path):
    recognition_record = tmp_path / "recognition.jsonl"
    run = Interview(recognition_args=["--record", str(recognition_record)])
    try:
        app, backend = run.app, run.stack.backend_url
        run.start_session()
        first_session = the_session(backend)
        first = first_session["id"]
        click(app, "Mic")
        wait_until(lambda: button(app, "Mic").get_attribute("aria-pressed") == "true",
                   timeout=60, what="the microphone on")
        events = record(recognition_record)
        opened = {e["conn"] for e in events if e["event"] == "open"} - set(closings(events, None))
        assert len(opened) == 2, events  # system audio and microphone

        if ON_SERVER:
            # talvora-server stalls as a whole (SIGSTOP), answers included, so both questions
            # are answered first, between two periodic sends; then the server stops, and the
            # next periodic send takes both pairs to it and waits for an answer.
            started = epoch(first_session["started_at"])
            if next_flush(started, time.time()) - time.time() < 22:
                sleep_until(next_flush(started, time.time()) + 2)
            ask_in_chat(app, FIRST_QUESTION)
            ask_in_chat(app, SECOND_QUESTION)
            run.stack.freeze()
            assert session_by_id(backend, first)["messages"] == [], \
                "the questions took longer than the time between two periodic sends"
            sleep_until(next_flush(started, time.time()) + 5)
        else:
            # From here on the backend takes the messages and the end but never answers them
            # (the stalled requests are not served within the test).
            ending_paths = ("/api/store-messages", "/api/session-end")
            faults(backend, ending_paths, "stall", seconds=3600)
            # The first question and answer go out with the periodic send (every 30 s), which
            # waits for an answer; the second pair is queued after it.
            ask_in_chat(app, FIRST_QUESTION)
            wait_until(lambda: any(r["body"]["session_id"] == first
                                   for r in posts(backend, "/api/store-messages")),
                       timeout=45, interval=0.5, what="the periodic send of the first pair")
            ask_in_chat(app, SECOND_QUESTION)

        click(app, "End session")  # the toolbar's button, then the dialog's
        clicked = time.monotonic()
        click(app, "End Session")
        closed = wait_until(lambda: len(c := closings(record(recognition_record), opened)) == 2 and c,
                            timeout=15, interval=0.1, what="both recognition connections closed")
        # The captures stopped while the end was still waiting for the backend.
        assert session_status(app) == ENDING
        assert max(closed.values()) - clicked < 5, (clicked, closed)
        print(f"captures closed {max(closed.values()) - clicked:.1f} s after the click")

        # The end is bounded to about 10 s; unbounded, each stalled request would take 30 s.
        wait_until(lambda: SETUP in page_text(app), timeout=clicked + 25 - time.monotonic(),
                   interval=0.2, what="the setup panel within the end's bound")
        print(f"the view left {time.monotonic() - clicked:.1f} s after the click")
        assert session_by_id(backend, first)["messages"] == []

        # Everything the backend did not take is kept for the account, in order, at once.
        key = f"talvora.unsent.{account_id(EMAIL)}"
        kept = storage_item(app, key)
        assert kept is not None and [k["session_id"] for k in kept] == [first], kept
        assert kept[0]["end_reason"] == "user_ended"
        messages = kept[0]["messages"]
        pairs = [(m["role"], m["content"].split("”")[0]) for m in messages]
        assert pairs == [("interviewer", FIRST_QUESTION),
                         ("ai_response", f"{ANSWER_NOTICE}Answering “{FIRST_QUESTION}"),
                         ("interviewer", SECOND_QUESTION),
                         ("ai_response", f"{ANSWER_NOTICE}Answering “{SECOND_QUESTION}")], pairs

        if ON_SERVER:
            # The server runs again. Unlike the stand-in's stalled requests, what it received
            # while stopped (the batch and the end the page gave up on) it may still serve now.
            run.stack.thaw()
            wait_until(run.stack.healthy, timeout=60, interval=0.5, what="talvora-server again")
        else:
            # The backend is well again.
            faults(backend, ending_paths, None)
        # The app starts anew on the same data and keyring.
        app = run.restart_app()
        wait_until(lambda: "4 Credits" in page_text(app), timeout=30, what="the stored sign-in")
        restarted = time.time()
        run.start_session()
        second = the_session(backend, known={first})["id"]
        if ON_SERVER:
            # The kept messages and end are sent at this start (talvora-server keeps no log of
            # requests to tell with which credentials) and forgotten once the server answers.
            wait_until(lambda: storage_item(app, key) is None, timeout=60,
                       what="the kept messages sent and forgotten")
            assert not session_by_id(backend, second)["ended"]
            # (Its reason is not asserted: talvora-server ends an account's live session when
            # the account starts another, and the kept end goes out alongside that start.)
            ended = session_by_id(backend, first)
            assert ended["ended"]
            # The server stores question_detected false where the page left it out.
            stored = [{**m, "question_detected": bool(m.get("question_detected"))}
                      for m in ended["messages"]]
            messages = [{**m, "question_detected": bool(m.get("question_detected"))}
                        for m in messages]
            # The stopped server may have stored the batch once it ran again; the kept copy then
            # comes too, and the messages' ids keep it from being stored twice.
            assert stored == messages, json.dumps(
                {"stored": stored, "kept": messages}, ensure_ascii=False, indent=1)
            return

        def kept_sent():
            stores = [r for r in posts(backend, "/api/store-messages", since=restarted)
                      if r["body"]["session_id"] == first]
            ends = [r for r in posts(backend, "/api/session-end", since=restarted)
                    if r["body"]["session_id"] == first]
            return stores and ends and (stores, ends)

        stores, ends = wait_until(kept_sent, timeout=60, what="the kept messages and end sent")
        # with the user's own credentials: the first session's token is not kept
        assert [(r["body"]["messages"], r["session_token"]) for r in stores] == [(messages, False)]
        assert [(r["body"]["end_reason"], r["session_token"]) for r in ends] == [("user_ended", False)]
        assert session_by_id(backend, first)["messages"] == messages
        assert session_by_id(backend, first)["ended"]
        wait_until(lambda: storage_item(app, key) is None, timeout=10,
                   what="the kept messages forgotten once sent")
        assert not session_by_id(backend, second)["ended"]
    finally:
        run.stop()


def resume_names(app):
    return app.driver.execute_script(
        "return [...document.querySelectorAll('.resume-row .resume-name')].map(e => e.textContent)")


def open_details(app):
    click(app, "Next")
    wait_until(lambda: app.driver.find_elements(
        By.CSS_SELECTOR, 'textarea[placeholder="Paste the job description..."]'),
        what="the details step")


def signed_in(app, credits):
    wait_until(lambda: f"{credits} Credits" in page_text(app), timeout=30,
               what=f"the account with {credits} credits signed in")


def logout(app):
    app.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Menu"]').click()
    item = wait_until(lambda: [i for i in app.driver.find_elements(By.CSS_SELECTOR, '[role="menuitem"]')
                               if i.text.strip() == "Logout"], what="the Logout item")
    item[0].click()
    wait_until(lambda: "0 Credits" in page_text(app), what="the signed-out header")


@pytest.fixture
def accounts_machine(xserver):
    """One machine's keyring, data folder and the stand-ins: (stack, keyring, home)."""
    with contextlib.ExitStack() as cleanup:
        # (a short path: the bus socket lives under it)
        root = Path(tempfile.mkdtemp(prefix="talvora-accounts-"))
        cleanup.callback(shutil.rmtree, root, ignore_errors=True)
        keyring = Keyring(root / "keyring")
        cleanup.callback(keyring.stop)
        stack = wait_until(dev_stack, timeout=300, interval=1.0,
                           what="the stand-ins' development ports")
        cleanup.callback(stack.stop)
        home = root / "home"
        home.mkdir(mode=0o700)
        yield stack, keyring, home


def test_two_accounts_on_one_machine_never_see_each_others_resumes(xserver, accounts_machine,
                                                                  tmp_path):
    stack, keyring, home = accounts_machine
    a_text = "Ada Lovelace, analytical engines and the first published program."
    b_email, b_text = "grace@talvora.test", "Grace Hopper, compilers and COBOL."
    b_file = tmp_path / "grace.txt"
    b_file.write_text(b_text + "\n")
    for email, balance in ((EMAIL, 3), (b_email, 7)):
        set_balance(stack.backend_url, balance, email)
    a_key, b_key = (f"talvora.resumes:{account_id(e)}" for e in (EMAIL, b_email))

    def launch(email, name):
        return App(xserver, extra_env={"DBUS_SESSION_BUS_ADDRESS": keyring.address}, home=home,
                   args=[callback_url(stack.website_url, email, name)])

    def stored_texts(app):
        """Which résumé texts the page's storage holds, by key."""
        found = {}
        for key in app.driver.execute_script("return Object.keys(localStorage)"):
            raw = app.driver.execute_script("return localStorage.getItem(arguments[0])", key)
            held = [text for text in (a_text, b_text) if text in raw]
            if held:
                found[key] = held
        return found

    # A adds a pasted résumé and signs out.
    app = launch(EMAIL, "Ada Lovelace")
    try:
        signed_in(app, 3)
        open_details(app)
        assert resume_names(app) == []
        click(app, "Paste text")
        type_into(app, 'textarea[placeholder="Paste your resume text here..."]', a_text)
        click(app, "Save Resume")
        wait_until(lambda: len(resume_names(app)) == 1, what="A's résumé listed")
        a_names = resume_names(app)
        wait_until(lambda: stored_texts(app) == {a_key: [a_text]}, what="A's résumé stored")
        logout(app)
    finally:
        app.stop()

    # B signs in on the same machine: nothing of A's, and B's résumé goes under B's key.
    app = launch(b_email, "Grace Hopper")
    try:
        signed_in(app, 7)
        open_details(app)
        assert resume_names(app) == []
        assert storage_item(app, b_key) is None
        app.driver.find_element(By.CSS_SELECTOR, 'input[type="file"]').send_keys(str(b_file))
        wait_until(lambda: resume_names(app) == ["grace.txt"], timeout=30,
                   what="B's résumé listed")
        wait_until(lambda: stored_texts(app) == {a_key: [a_text], b_key: [b_text]},
                   what="B's résumé stored under B's key")
    finally:
        app.stop()

    # A signs in while B is still signed in: the page changes account and shows A's only.
    app = launch(EMAIL, "Ada Lovelace")
    try:
        signed_in(app, 3)
        open_details(app)
        wait_until(lambda: resume_names(app) == a_names, what="A's résumé listed")
        assert stored_texts(app) == {a_key: [a_text], b_key: [b_text]}
    finally:
        app.stop()
