"""The interview endpoints of the backend stand-in: classification with the small-talk rules and
the recent context, answers built from the request, and screenshots read by OCR."""

import base64
import http.client
import json
import subprocess
import time

import pytest

from conftest import request
from test_backend_standin import api, bearer, read_chunks

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


@pytest.fixture(scope="module")
def auth(stack):
    return bearer(stack.mint("interview@talvora.test")["access_token"])


def recorded(stack, path):
    return [r["body"] for r in api(stack, "/dev/state").json()["requests"]
            if r["path"] == path]


CONTEXT = "Q: Why did you pick Postgres?\nA: Because of its transactions and..."


@pytest.mark.parametrize("transcript, context, question", [
    ("Hello there. Tell me about yourself", None, "Tell me about yourself"),
    ("um, so what is your greatest strength", None, "What is your greatest strength?"),
    ("I see.   Walk me through the   billing design.", None, "Walk me through the billing design."),
    ("Can you hear me okay?", None, ""),
    ("How's it going?", None, ""),
    ("Let me share my screen. Can you see my screen?", None, ""),
    ("I'll write the function first.", None, ""),
    ("We have five minutes left, any questions?", None, ""),
    ("I like tea.", None, ""),
    ("and the database", None, ""),
    ("and the database", CONTEXT,
     "And the database? (following up on: Why did you pick Postgres?)"),
    ("I like tea.", CONTEXT, ""),
    ("So the project was late.", CONTEXT, ""),
    ("the same for MySQL", CONTEXT,
     "The same for MySQL? (following up on: Why did you pick Postgres?)"),
    ("", None, ""),
    # cut off on a word that needs a continuation
    ("What about", None, ""),
    ("What ABOUT?", None, ""),
    ("Can you walk me through", None, ""),
    ("Tell me about a time when you,", None, ""),
    ("Which database would you say", None, ""),
    ("and the", CONTEXT, ""),
    ("What about scaling it to ten servers?", None, "What about scaling it to ten servers?"),
    ("Where would you start?", None, "Where would you start?"),
])
def test_detect_question(stack, auth, transcript, context, question):
    body = {"transcript": transcript}
    if context is not None:
        body["recent_context"] = context
    res = api(stack, "/api/detect-question", body, auth)
    assert res.status == 200
    assert res.json() == {"isQuestion": bool(question), "question": question}
    assert recorded(stack, "/api/detect-question")[-1] == body


@pytest.mark.parametrize("body", [
    {},
    {"transcript": 3},
    {"transcript": "Why?", "recent_context": ["Q: x"]},
])
def test_detect_question_refuses_malformed_bodies(stack, auth, body):
    assert api(stack, "/api/detect-question", body, auth).status == 400


RESUME = ("Ada Lovelace, software engineer\n"
          "Led a team of five rebuilding the payments ledger in Rust\n"
          "Speaks at meetups about compilers")
JD = ("Acme builds payment infrastructure.\n"
      "You will own the ledger service and mentor a small team.\n"
      "Remote within Europe.")


def test_answers_quote_the_request_and_stream_in_chunks(stack, auth):
    body = {"transcription": "Tell me about a team you led.",
            "conversation_history": [{"question": "Why Acme?", "answer": "Payments."}],
            "company": "Acme Corp", "resume_summary": RESUME, "jd_summary": JD,
            "tone_profile": {"style": "concise"}, "recent_transcript": "... a team you led."}
    chunks = read_chunks(stack.backend_url + "/api/generate-response", body, auth)
    assert len(chunks) > 5
    text = b"".join(chunks).decode("utf-8")
    assert "“Tell me about a team you led.”" in text and "Acme Corp" in text
    # the lines that share most words with the question
    assert "“Led a team of five rebuilding the payments ledger in Rust”" in text
    assert "“You will own the ledger service and mentor a small team.”" in text
    assert "“Why Acme?”" in text
    assert recorded(stack, "/api/generate-response")[-1] == body

    follow_up = {"transcription": "What is the complexity?", "conversation_history": [],
                 "screen_context": "The screen reads:\n> Reverse a linked list in place"}
    text = b"".join(read_chunks(stack.backend_url + "/api/generate-response", follow_up,
                                auth)).decode("utf-8")
    assert "On your screen: “> Reverse a linked list in place”" in text


def test_streamed_answers_record_whether_they_were_read_to_the_end(stack, auth, monkeypatch):
    monkeypatch.setattr(stack.backend, "stream_delay", 0.02)  # a reader can leave half-way
    url = stack.backend_url + "/api/generate-response"
    whole = b"".join(read_chunks(url, {"transcription": "Why Rust?", "conversation_history": []},
                                 auth)).decode("utf-8")

    conn = http.client.HTTPConnection("127.0.0.1", stack.backend.server_address[1], timeout=10)
    conn.request("POST", "/api/generate-response", json.dumps(
        {"transcription": "Cut short?", "conversation_history": []}),
        {**auth, "Content-Type": "application/json"})
    conn.getresponse().read1(5)
    conn.close()  # gone after the first chunk

    def outcomes():
        streams = api(stack, "/dev/state").json()["streams"]
        return {s["question"]: s for s in streams if s["question"] in ("Why Rust?", "Cut short?")
                and s["outcome"] is not None}

    deadline = time.monotonic() + 30
    while len(outcomes()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    got = outcomes()
    assert {q: s["outcome"] for q, s in got.items()} == {"Why Rust?": "complete",
                                                          "Cut short?": "aborted"}
    assert got["Why Rust?"]["text"] == whole
    assert got["Why Rust?"]["path"] == "/api/generate-response"


@pytest.mark.parametrize("body", [
    {"conversation_history": []},
    {"transcription": "Why?"},
    {"transcription": "Why?", "conversation_history": [{"answer": "no question"}]},
    {"transcription": "Why?", "conversation_history": [], "company": 7},
])
def test_answers_refuse_malformed_bodies(stack, auth, body):
    assert api(stack, "/api/generate-response", body, auth).status == 400


def screenshot(*lines):
    """A JPEG of black text on white, as base64 (what "capture_screen" hands over)."""
    cmd = ["convert", "-size", "1000x%d" % (60 * len(lines) + 40), "xc:white", "-font", FONT,
           "-pointsize", "32", "-fill", "black"]
    for i, line in enumerate(lines):
        cmd += ["-annotate", "+30+%d" % (60 * i + 60), line]
    jpeg = subprocess.run(cmd + ["-quality", "90", "jpeg:-"], check=True,
                          capture_output=True).stdout
    return base64.b64encode(jpeg).decode()


def test_screen_analysis_quotes_what_it_reads(stack, auth):
    shot = screenshot("Reverse a linked list in place", "Time limit: 2 seconds")
    body = {"screenshot": shot, "previousContext": "The screen reads:\n> earlier task",
            "jobDescription": JD}
    text = b"".join(read_chunks(stack.backend_url + "/api/analyze-screen", body,
                                auth)).decode("utf-8")
    assert "> Reverse a linked list in place" in text
    assert "> Time limit: 2 seconds" in text
    assert "Continuing from the previous analysis" in text
    assert recorded(stack, "/api/analyze-screen")[-1] == body


def test_screen_analysis_refuses_what_is_no_whole_jpeg(stack, auth):
    jpeg = base64.b64decode(screenshot("Cut short"))
    for shot in ("!!", base64.b64encode(jpeg[: len(jpeg) // 2]).decode(),
                 base64.b64encode(b"\x89PNG\r\n\x1a\n").decode()):
        res = api(stack, "/api/analyze-screen", {"screenshot": shot}, auth)
        assert res.status == 400, shot[:20]
    assert request(stack.backend_url + "/api/analyze-screen", "POST", {"screenshot": ""},
                   auth).status == 400
