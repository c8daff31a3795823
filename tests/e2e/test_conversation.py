"""A real interview conversation end to end, without speech synthesis: the recognition stand-in
(recognising no audio) plays fixtures/conversation.jsonl onto the app's two recognition
connections, the interviewer on the system-audio one and the candidate on the microphone one,
with overlapping turns, closing remarks, a follow-up, a question split on a dangling word, a
repeated question, small talk and the interviewer's words echoed on the microphone.

What the interview must come to (the fixture's header lists the questions): the chips the page
raises and the questions it sends for answers are exactly the interviewer's questions, none of
the candidate's; every answer streams to its end and the Q&A history holds each whole answer
(only a follow-up may take along the answer to the question it replaces); the transcript shows
the echoed words once. The outcome is read from the page (chips and transcript, by a probe), the
backend stand-in's record (requests and how each streamed answer ended) and the session's
stored messages; a table of expected and raised questions is printed."""

import json
import re
import socket
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from harness import wait_until
from interview_helpers import Interview, backend_state, click, page_text

FIXTURE = Path(__file__).parent / "fixtures" / "conversation.jsonl"
# Long enough that an answer restarted by a later utterance is caught mid-stream: the backend
# stand-in streams 5 bytes every 50 ms, about 4 s for an answer.
STREAM_DELAY = 0.05
QUIET_SECONDS = 10.0  # no new request and no answer streaming: the page has finished reacting
DETECTION_PATHS = ("/api/detect-question", "/api/generate-response")


def norm(text: str) -> str:
    """Lower case words without punctuation, for comparing what was said with what was shown."""
    return " ".join(re.sub(r"[^a-z0-9']+", " ", text.lower()).split())


@dataclass
class Question:
    text: str
    forms: set  # accepted forms, normalised
    follow_up: bool  # may replace the question before it


@dataclass
class Conversation:
    questions: list
    echoes: list
    lines: list

    def finals(self, stream: str) -> int:
        return sum(1 for line in self.lines if line["stream"] == stream and line["is_final"])

    def candidate_segments(self) -> list:
        return [norm(line["text"]) for line in self.lines
                if line["stream"] == "mic" and line["is_final"]
                and norm(line["text"]) not in {norm(e) for e in self.echoes}]


def read_conversation(path: Path = FIXTURE) -> Conversation:
    questions, echoes, lines = [], [], []
    for raw in path.read_text(encoding="utf-8").splitlines():
        if raw.startswith("# question:") or raw.startswith("# follow-up:"):
            kind, _, forms = raw[2:].partition(":")
            texts = [f.strip() for f in forms.split("|")]
            questions.append(Question(texts[0], {norm(t) for t in texts}, kind == "follow-up"))
        elif raw.startswith("# echo:"):
            echoes.append(raw.partition(":")[2].strip())
        elif raw.strip() and not raw.startswith("#"):
            lines.append(json.loads(raw))
    return Conversation(questions, echoes, lines)


# Marks in the page: final transcript segments per stream as the page receives them, every chip
# as it appears, and every text the transcript bar shows.
PROBE = r"""
if (!window.__conversation) {
  const c = window.__conversation = { finals: { mic: 0, system: 0 }, chips: [], shown: [] };
  for (const [name, source] of [['transcript', 'mic'], ['system-transcript', 'system']]) {
    window.__TALVORA__.listen(name, (p) => { if (p && p.is_final) c.finals[source] += 1; });
  }
  const seen = new Set();
  let shown = null;
  const look = () => {
    for (const chip of document.querySelectorAll('[data-testid=question-chip] .chip-text')) {
      if (!seen.has(chip)) { seen.add(chip); c.chips.push(chip.textContent); }
    }
    const bar = document.querySelector('.transcript-text');
    const text = bar ? bar.textContent : '';
    if (text !== shown) { shown = text; c.shown.push(text); }
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  look();
}
"""


class Record:
    """The recognition stand-in's record file and control socket."""

    def __init__(self, root: Path):
        self.path = root / "recognition.jsonl"
        self.control = root / "recognition.sock"

    def events(self, kind=None) -> list:
        if not self.path.exists():
            return []
        with open(self.path, encoding="utf-8") as f:
            # a line still being written has no line end yet
            events = [json.loads(line) for line in f if line.endswith("\n")]
        return [e for e in events if kind is None or e["event"] == kind]

    def command(self, line: str) -> str:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(30)
            s.connect(str(self.control))
            s.sendall(line.encode() + b"\n")
            return s.makefile().readline().strip()

    def open_connections(self) -> list:
        gone = {e["conn"] for e in self.events("gone")}
        return [e["conn"] for e in self.events("open") if e["conn"] not in gone]


@pytest.fixture
def interview(tmp_path_factory):
    root = tmp_path_factory.mktemp("recognition")
    record = Record(root)
    run = Interview(recognition_args=["--no-recognize", "--record", str(record.path),
                                      "--control", str(record.control)],
                    backend_options={"stream_delay": STREAM_DELAY})
    run.record = record
    yield run
    run.stop()


def mic_on(app):
    def off():
        button = app.driver.execute_script(
            "return [...document.querySelectorAll('button')].find(b => b.textContent.trim()"
            " === 'Mic') || null")
        return button if button is not None and button.get_attribute("aria-pressed") != "true" else None

    wait_until(off, timeout=30, what='the "Mic" button').click()
    wait_until(lambda: off() is None, timeout=30, what="the microphone on")


def new_connection(record: Record, known: int) -> int:
    """The first connection opened after the first `known` ones, once it is open."""
    opened = wait_until(lambda: record.events("open")[known:], timeout=60,
                        what="a new recognition connection")
    return opened[0]["conn"]


def align(expected: list, got: list) -> list:
    """Rows of (expected question or None, got text or None, exact), in the order things
    happened: each got text goes with the next expected question it is a form of, else with
    the next one it holds (a question with more words around it), else with none."""
    rows, i = [], 0
    for text in got:
        said = norm(text)
        j = next((k for k in range(i, len(expected)) if said in expected[k].forms), None)
        if j is None:
            j = next((k for k in range(i, len(expected))
                      if any(form in said for form in expected[k].forms)), None)
        if j is None:
            rows.append((None, text, False))
            continue
        rows += [(q, None, False) for q in expected[i:j]]
        rows.append((expected[j], text, said in expected[j].forms))
        i = j + 1
    return rows + [(q, None, False) for q in expected[i:]]


def clip(text: str, width: int = 100) -> str:
    """The text, or its start and end around an ellipsis when it is longer than `width`."""
    if len(text) <= width:
        return text
    head = (width - 3) // 2
    return f"{text[:head]} … {text[-(width - 3 - head):]}"


def table(title: str, rows: list, notes: dict) -> str:
    width = max(len(q.text) for q, _, _ in rows if q)
    out = [title, f"    {'expected question':{width}}  got"]
    for question, got, exact in rows:
        mark = "ok" if exact else "--"
        shown = clip(got) if got is not None else "(none)"
        out.append(f"{mark}  {question.text if question else '(none expected)':{width}}  "
                   f"{shown}{notes.get(got, '') if got is not None else ''}")
    return "\n".join(out)


def problems_of(name: str, rows: list) -> list:
    problems = []
    for question, got, exact in rows:
        if question is None:
            problems.append(f"{name}: unexpected {got!r}")
        elif got is None:
            problems.append(f"{name}: missing {question.text!r}")
        elif not exact:
            problems.append(f"{name}: {question.text!r} came as {got!r}")
    return problems


def test_a_real_conversation_raises_only_the_interviewers_questions(interview, capsys):
    conversation = read_conversation()
    app, record, backend = interview.app, interview.record, interview.stack.backend_url

    known = len(record.events("open"))
    interview.start_session()
    system = new_connection(record, known)
    app.driver.execute_script(PROBE)
    mic_on(app)
    mic = new_connection(record, known + 1)
    assert {system, mic} <= set(record.open_connections()), record.events()

    assert record.command(f"play {FIXTURE} system={system} mic={mic}") == "ok"
    last = max(line["at"] for line in conversation.lines)
    end = wait_until(lambda: record.events("script-end"), timeout=last + 120, interval=0.5,
                     what="the end of the conversation")[0]
    # The harness delivered the whole conversation on the right streams.
    assert (end["sent"], end["skipped"]) == (len(conversation.lines), 0), end
    late = max(e["late_ms"] for e in record.events("script-result"))
    expected_finals = {s: conversation.finals(s) for s in ("system", "mic")}
    wait_until(lambda: app.driver.execute_script("return window.__conversation.finals")
               == expected_finals, timeout=60, what=f"the page to receive {expected_finals}")

    # The page has finished reacting once nothing has been asked or streamed for a while.
    quiet = {"since": time.monotonic(), "seen": None}

    def settled():
        state = backend_state(backend)
        seen = sum(1 for r in state["requests"] if r["path"] in DETECTION_PATHS)
        if seen != quiet["seen"] or any(s["outcome"] is None for s in state["streams"]):
            quiet.update(since=time.monotonic(), seen=seen)
        return time.monotonic() - quiet["since"] >= QUIET_SECONDS

    wait_until(settled, timeout=180, interval=0.5, what="the page to stop asking and answering")
    probe = app.driver.execute_script("return window.__conversation")
    state = backend_state(backend)
    asked = [r["body"]["transcription"] for r in state["requests"]
             if r["path"] == "/api/generate-response"]
    streams = [s for s in state["streams"] if s["path"] == "/api/generate-response"]
    classified = [r["body"]["transcript"] for r in state["requests"]
                  if r["path"] == "/api/detect-question"]

    click(app, "End session")
    click(app, "End Session")
    wait_until(lambda: "Select Session Type" in page_text(app), timeout=30,
               what="the setup panel after the end")
    session = wait_until(lambda: next((s for s in backend_state(backend)["sessions"]
                                       if s["ended"]), None), timeout=30,
                         what="the ended session at the backend")
    # The Q&A history as the session stored it: each question, then its answer.
    messages = session["messages"]
    history = [(m["content"], n["content"]) for m, n in zip(messages, messages[1:])
               if m["role"] == "interviewer" and n["role"] == "ai_response"]

    # -- what happened ----------------------------------------------------------------------
    expected = conversation.questions
    candidate = conversation.candidate_segments()
    outcome = {s["question"]: s["outcome"] for s in streams}

    def notes_for(texts):
        notes = {}
        for text in texts:
            said = [seg for seg in candidate if seg and seg in norm(text)]
            if said:
                notes[text] = f"   <- holds the candidate's {clip(said[0], 40)!r}"
        return notes

    chip_rows = align(expected, probe["chips"])
    asked_rows = align(expected, asked)
    answer_notes = notes_for(asked)
    for text in asked:
        answer_notes[text] = f"   [answer {outcome.get(text)}]" + answer_notes.get(text, "")
    shown = " ".join(shown_sentences(probe["shown"]))
    with capsys.disabled():
        print()
        print(table("Chips raised", chip_rows, notes_for(probe["chips"])))
        print(table("Questions sent to /api/generate-response", asked_rows, answer_notes))
        print("Utterances sent to /api/detect-question:")
        for text in classified:
            print(f"    {clip(text, 140)}")
        print(f"latest scripted result: {late:.0f} ms after its offset")

    # -- what it should have come to ----------------------------------------------------------
    problems = problems_of("chips", chip_rows) + problems_of("questions answered", asked_rows)

    # A follow-up that was asked may replace the question before it, taking that question's
    # answer along: cut short, or taken out of the history.
    replaced = set()
    for k, question in enumerate(expected):
        if question.follow_up and k > 0 and any(norm(q) in question.forms for q in asked):
            replaced |= expected[k - 1].forms
    for stream in streams:
        if stream["outcome"] != "complete" and norm(stream["question"]) not in replaced:
            problems.append(f"the answer to {stream['question']!r} was {stream['outcome']}")

    whole = [(s["question"], s["text"]) for s in streams if s["outcome"] == "complete"]
    kept = [(q, a) for q, a in history if norm(q) not in replaced]
    if (kept != [(q, a) for q, a in whole if norm(q) not in replaced]
            or not set(history) <= set(whole) or 2 * len(history) != len(messages)):
        problems.append(f"the Q&A history {[(q, len(a)) for q, a in history]} "
                        f"({len(messages)} messages) is not the whole answers streamed "
                        f"{[(q, len(a)) for q, a in whole]} (question, length)")

    for words in conversation.echoes:
        times = norm(shown).count(norm(words))
        if times != 1:
            problems.append(f"the transcript shows the echoed {words!r} {times} times")

    assert not problems, "\n".join(problems)


def shown_sentences(values: list) -> list:
    """The transcript as the bar showed it: the bar shows the transcript's last sentence, which
    grows until the next one starts."""
    sentences = []
    for text in values:
        if text in ("", "Listening...", "Transcript will appear here"):
            continue
        if sentences and text.startswith(sentences[-1]):
            sentences[-1] = text
        else:
            sentences.append(text)
    return sentences
