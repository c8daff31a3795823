"""An interview end to end: the real app signed in against the stand-ins, a session started
through the wizard, an interviewer's question spoken by espeak-ng into the private PulseAudio's
speakers sink reaches the transcript, becomes a chip and gets a streamed answer quoting the
résumé; small talk does not become a chip; "Analyze Screen" on a window showing known text gets
an analysis quoting it; End Session returns to the setup panel and the backend holds the
session's messages."""

import os
import subprocess
import time

import pytest

from harness import Process, wait_until
from interview_helpers import (QUESTION, SMALL_TALK, Interview, answer_text, backend_state,
                               button, chips, click, page_text, transcript)
from server_stack import ON_SERVER

SCREEN_TEXT = "REVERSE A LINKED LIST"
# The backend stand-in and talvora-server's offline provider both read the screenshot (OCR) and
# quote it; the server's first line says the analysis is offline.
SCREEN_ANALYSIS = "Offline screen analysis" if ON_SERVER else "The screen reads:"


@pytest.fixture
def interview():
    run = Interview()
    yield run
    run.stop()


def show_text_window(interview) -> Process:
    """A window at the screen's top left showing SCREEN_TEXT in large letters, clear of the app
    (moved below it)."""
    interview.app.value("plugin:window|set_position", {"x": 400, "y": 240})
    image = interview.root / "task.png"
    subprocess.run(["convert", "-size", "1200x160", "xc:white", "-font", "DejaVu-Sans-Bold",
                    "-fill", "black", "-pointsize", "56", "-gravity", "center", "-annotate", "0",
                    SCREEN_TEXT, str(image)], check=True, timeout=60)
    env = dict(os.environ, **interview.xserver.env())
    window = Process(["display", "-geometry", "+20+40", str(image)], env=env)
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "task.png"],
                   env=env, check=True, timeout=60, capture_output=True)
    return window


def test_a_spoken_question_becomes_a_chip_and_a_streamed_answer(interview):
    app = interview.app
    interview.start_session()
    backend = interview.stack.backend_url

    interview.pulse.say(f"{QUESTION}?")
    wait_until(lambda: "led a team" in transcript(app).lower(), timeout=60,
               what="the question in the transcript")
    wait_until(lambda: any("led a team" in c.lower() for c in chips(app)), timeout=30,
               what="the question's chip")
    wait_until(lambda: "From your résumé" in answer_text(app), timeout=30,
               what="the streamed answer")
    wait_until(lambda: button(app, "Previous Q&A") is not None and "Structure it" in answer_text(app),
               timeout=30, what="the whole answer")
    assert "Led a team of five engineers under pressure" in answer_text(app)

    # Small talk is heard but does not become a question.
    before = chips(app)
    interview.pulse.say(f"{SMALL_TALK}?")
    wait_until(lambda: "hear me" in transcript(app).lower(), timeout=60,
               what="the small talk in the transcript")
    time.sleep(3)  # past the classifier's delay
    assert chips(app) == before

    window = show_text_window(interview)
    try:
        time.sleep(1)
        click(app, "Analyze Screen")
        wait_until(lambda: SCREEN_ANALYSIS in answer_text(app), timeout=90,
                   what="the screen analysis")
        wait_until(lambda: "name the edge cases" in answer_text(app), timeout=60,
                   what="the whole analysis")
        text = answer_text(app).upper()
        assert "LINKED LIST" in text, text
    finally:
        window.stop()

    click(app, "End session")
    click(app, "End Session")
    wait_until(lambda: "Select Session Type" in page_text(app), timeout=30,
               what="the setup panel after the end")
    # "Save Transcript" is on: the questions and answers are on the clipboard.
    copied = interview.clipboard()
    assert copied.startswith("Q1: ") and "\nA1: " in copied and "Answering “" in copied, copied
    assert ": 📸 Screen Analysis\nA" in copied, copied
    session = wait_until(lambda: next((s for s in backend_state(backend)["sessions"]
                                       if s["ended"]), None), timeout=30,
                         what="the ended session at the backend")
    roles = [(m.get("role"), m.get("question_detected")) for m in session["messages"]]
    assert ("interviewer", True) in roles, session["messages"]
    assert any(role == "ai_response" for role, _ in roles), session["messages"]
    assert any("led a team" in m.get("content", "").lower() for m in session["messages"])
