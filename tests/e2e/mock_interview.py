"""A scripted mock interview with the real app (tests/e2e/interview_helpers.py sets everything
up): two interviewers' questions, one of them split over two bursts, and small talk, spoken by
espeak-ng voices into the "speakers" sink; the candidate's answers, with pauses, into the
"micfeed" sink (the default input); a coding task in a window for "Analyze Screen". What the app
shows is read from its page as it happens: transcript lines, chips and answer openings, each with
the time since the end of the speech that caused it. Used by scripts/demo and the e2e test."""

from __future__ import annotations

import os
import statistics
import subprocess
import threading
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from harness import Process, wait_until
from interview_helpers import Interview, click

INTERVIEWER = "en-us+klatt2"
SECOND_INTERVIEWER = "en-us+klatt4"
CANDIDATE = "en-us+klatt"
RATE = 165
# A taken utterance prefixes the next one for 8 s (the detector's merge window), and it is taken
# up to 1 s after its end: turns end at least this long after the previous turn's end, so that
# every turn is judged on its own (only a split question's bursts are meant to join).
TURN_SPACING = 9.5
SHORTEST_PAUSE = 1.5  # the previous turn's detection is not cut short by new speech


@dataclass
class Line:
    """One utterance. `kind`: "question", "small_talk" or "answer"; `part_of`: the question a
    burst belongs to when a question is split (its first burst carries only the key)."""

    speaker: str  # "interviewer" or "candidate"
    text: str
    kind: str
    voice: str = INTERVIEWER
    pause_before: float | None = None  # None: spaced as a separate turn
    part_of: str | None = None
    key_words: tuple[str, ...] = ()  # words a chip or transcript must hold
    # A sound check: said again until its words are heard (the recognition stand-in loads its
    # model when a connection's first audio arrives, and nothing is recognised meanwhile).
    until_heard: bool = False


@dataclass
class Step:
    """Something the demo does between utterances."""

    action: str  # "show_task", "analyze_screen", "mic_on"


SCRIPT: list[Line | Step] = [
    Step("mic_on"),
    Line("interviewer", "thanks for joining today can you hear me okay", "small_talk",
         key_words=("joining",), until_heard=True),
    Line("candidate", "yes i can hear you fine thank you", "answer", CANDIDATE,
         key_words=("hear", "fine"), until_heard=True),
    Line("interviewer", "tell me about yourself", "question", key_words=("yourself",)),
    Line("candidate", "i am a backend engineer with six years of experience in python", "answer",
         CANDIDATE, key_words=("backend", "engineer", "python")),
    Line("candidate", "most recently i built a payment service that handled a million requests "
         "a day", "answer", CANDIDATE, pause_before=1.5, key_words=("payment", "million")),
    Line("interviewer", "what is your greatest strength", "question", SECOND_INTERVIEWER,
         key_words=("greatest", "strength")),
    Line("candidate", "i stay calm under pressure and i like to measure before i change anything",
         "answer", CANDIDATE, key_words=("calm", "pressure")),
    Line("interviewer", "so for the payment service you built", "question", part_of="scale",
         key_words=("payment",)),
    Line("interviewer", "how would you scale it to ten servers", "question", pause_before=2.0,
         part_of="scale", key_words=("scale", "servers")),
    Line("candidate", "i would put a load balancer in front and keep the sessions in a shared "
         "cache", "answer", CANDIDATE, key_words=("balancer", "cache")),
    Line("interviewer", "sorry let me share my screen one second", "small_talk",
         SECOND_INTERVIEWER),
    Step("show_task"),
    Step("analyze_screen"),
    Step("mic_on"),
    Line("candidate", "okay i can see the task", "answer", CANDIDATE, key_words=("task",),
         until_heard=True),
    Line("interviewer", "can you walk me through how you would reverse a linked list", "question",
         SECOND_INTERVIEWER, key_words=("reverse", "linked")),
    Line("candidate", "i would walk the list once and point each node back at the one before it",
         "answer", CANDIDATE, key_words=("node", "once")),
    Line("interviewer", "we are running low on time so let us wrap up here", "small_talk"),
]

TASK_TEXT = ["CODING TASK", "Reverse a singly linked list.", "def reverse(head):"]


def phrases(script=SCRIPT) -> list[str]:
    """What the recognition stand-in may recognise: every utterance of the script."""
    return [line.text for line in script if isinstance(line, Line)]


def questions(script=SCRIPT) -> list[list[Line]]:
    """The interviewer's questions, each as its bursts."""
    grouped: list[list[Line]] = []
    for line in script:
        if isinstance(line, Line) and line.kind == "question":
            if line.part_of and grouped and grouped[-1][0].part_of == line.part_of:
                grouped[-1].append(line)
            else:
                grouped.append([line])
    return grouped


# Marks in the page, on the wall clock (Date.now(), milliseconds): final transcript segments as
# the page receives them, chips as they appear, the transcript shown, and the first text of every
# answer under its question.
PROBE = r"""
if (!window.__demo) {
  const d = window.__demo = { events: [], read: 0 };
  const push = (e) => d.events.push(Object.assign({ t: Date.now() }, e));
  for (const [name, source] of [['transcript', 'mic'], ['system-transcript', 'system']]) {
    window.__TALVORA__.listen(name, (p) => {
      if (p && p.is_final && p.text) push({ kind: 'final', source, text: p.text, speech_final: !!p.speech_final });
    });
  }
  const chips = new Set();
  let transcript = null, question = null, answered = false;
  const look = () => {
    for (const chip of document.querySelectorAll('[data-testid=question-chip] .chip-text')) {
      if (!chips.has(chip)) { chips.add(chip); push({ kind: 'chip', text: chip.textContent }); }
    }
    const shown = document.querySelector('.transcript-text');
    const text = shown ? shown.textContent : '';
    if (text !== transcript) { transcript = text; push({ kind: 'transcript', text }); }
    const q = document.querySelector('.answer-question');
    const a = document.querySelector('[data-testid=answer-text]');
    const qText = q ? q.textContent : '';
    if (qText !== question) { question = qText; answered = false; }
    if (!answered && a && !a.querySelector('[data-testid=answer-dots]')) {
      const aText = a.textContent;
      if (aText && aText !== 'No answer yet') {
        answered = true;
        push({ kind: 'answer', question: qText, text: aText });
      }
    }
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  look();
}
"""


@dataclass
class Spoken:
    line: Line
    started: float  # wall clock, s
    ended: float  # end of the speech as played into the sink


@dataclass
class Outcome:
    spoken: list[Spoken] = field(default_factory=list)
    events: list[dict] = field(default_factory=list)
    screen_analysis: str = ""

    def chips(self) -> list[dict]:
        return [e for e in self.events if e["kind"] == "chip"]

    def transcripts(self) -> list[str]:
        return [e["text"] for e in self.events if e["kind"] == "transcript"]


def synthesize(line: Line, folder: Path, index: int) -> tuple[Path, float]:
    """The line spoken as 16 kHz mono WAV without trailing silence, and its length in s."""
    raw = folder / f"line{index:02d}.raw.wav"
    wav = folder / f"line{index:02d}.wav"
    subprocess.run(["espeak-ng", "-v", line.voice, "-s", str(RATE), "-w", str(raw), line.text],
                   check=True, timeout=60)
    # Trailing silence removed (reverse, trim the start, reverse), so that the file's end is the
    # end of speech.
    subprocess.run(["sox", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav),
                    "reverse", "silence", "1", "0.02", "0.5%", "reverse"],
                   check=True, timeout=60, capture_output=True)
    with wave.open(str(wav)) as w:
        return wav, w.getnframes() / w.getframerate()


class MockInterview:
    """Plays SCRIPT against a signed-in `Interview` and reads what the app shows. `report` gets a
    line for everything seen as it happens."""

    def __init__(self, interview: Interview, report: Callable[[str], None] = lambda _: None,
                 script=SCRIPT):
        self.interview = interview
        self.app = interview.app
        self.report = report
        self.script = script
        self.outcome = Outcome()
        self.folder = interview.root / "speech"
        self.folder.mkdir(exist_ok=True)
        self.t0 = time.time()
        self._lock = threading.RLock()  # one WebDriver command at a time
        self._pending: list[dict] = []  # answers whose opening is reported a moment later
        self._stop = threading.Event()
        self._task_window: Process | None = None
        self._warm = Process(["parec", "-d", "micfeed.monitor", "--latency-msec=50", "--raw",
                              "/dev/null"], env=dict(os.environ, **interview.pulse.env))

    # -- the page ---------------------------------------------------------------------------
    def install_probe(self) -> None:
        self.app.driver.execute_script(PROBE)

    def poll(self) -> None:
        """Takes the page's new marks and reports them."""
        with self._lock:
            new = self.app.driver.execute_script(
                "const d = window.__demo; const n = d.events.slice(d.read); d.read += n.length;"
                " return n;")
            for event in new:
                event["t"] = event["t"] / 1000.0
                self.outcome.events.append(event)
                if event["kind"] == "answer":
                    self._pending.append(event)
                else:
                    self.report(self.describe(event))
            # An answer's opening: what the panel shows half a second after its first text.
            while self._pending and time.time() - self._pending[0]["t"] >= 0.5:
                event = self._pending.pop(0)
                event["opening"] = self._answer_text()
                self.report(self.describe(event))

    def describe(self, event: dict) -> str:
        at = f"{event['t'] - self.t0:7.2f}s"
        kind = event["kind"]
        if kind == "final":
            who = "candidate (mic)" if event["source"] == "mic" else "interviewer (system)"
            return f"{at}  transcript  {who}: {event['text']}"
        since = self.since_speech(event["t"])
        if kind == "chip":
            return f"{at}  CHIP        {event['text']!r}{since}"
        if kind == "answer":
            opening = " ".join(event.get("opening", event["text"]).split())[:100]
            return f"{at}  ANSWER      to {event['question']!r}: {opening}...{since}"
        return f"{at}  shown       transcript: …{event['text'][-80:]}"

    def since_speech(self, t: float) -> str:
        ended = [s for s in self.outcome.spoken if s.ended <= t and s.line.speaker == "interviewer"]
        if not ended:
            return ""
        last = ended[-1]
        return f"  (+{t - last.ended:.2f} s after the end of {last.line.text!r})"

    def _poll_loop(self) -> None:
        while not self._stop.wait(0.1):
            try:
                self.poll()
            except Exception:  # the app is going away; the last poll happens in run()
                return

    # -- sound --------------------------------------------------------------------------------
    def say(self, line: Line, wav: Path, duration: float) -> Spoken:
        sink = "speakers" if line.speaker == "interviewer" else "micfeed"
        who = "interviewer" if line.voice == INTERVIEWER else (
            "second interviewer" if line.voice == SECOND_INTERVIEWER else "candidate")
        started = time.time()
        self.report(f"{started - self.t0:7.2f}s  SPEAKS      {who} ({line.voice}) into {sink}: "
                    f"{line.text!r}")
        self.interview.pulse.run(["paplay", "-d", sink, str(wav)], check=True, timeout=120)
        # paplay returns once the sink has played it all: that is the end of speech.
        spoken = Spoken(line, started, time.time())
        with self._lock:
            self.outcome.spoken.append(spoken)
        return spoken

    # -- steps ---------------------------------------------------------------------------------
    def show_task(self) -> None:
        """The coding task in a window at the screen's left, clear of the app (moved right)."""
        with self._lock:
            self.app.value("plugin:window|set_position", {"x": 650, "y": 40})
        image = self.interview.root / "task.png"
        subprocess.run(["convert", "-size", "600x260", "xc:white", "-font", "DejaVu-Sans-Mono",
                        "-fill", "black", "-pointsize", "30", "-annotate", "+30+70", TASK_TEXT[0],
                        "-annotate", "+30+140", TASK_TEXT[1], "-annotate", "+30+210",
                        TASK_TEXT[2], str(image)], check=True, timeout=60)
        env = dict(os.environ, **self.interview.xserver.env())
        self._task_window = Process(["display", "-title", "coding task", "-geometry", "+20+60",
                                     str(image)], env=env)
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "coding task"],
                       env=env, check=True, timeout=60, capture_output=True)
        self.report(f"{time.time() - self.t0:7.2f}s  WINDOW      coding task shown")

    def analyze_screen(self) -> None:
        time.sleep(0.5)  # the window has painted
        with self._lock:
            click(self.app, "Analyze Screen")
        self.report(f"{time.time() - self.t0:7.2f}s  CLICK       Analyze Screen")
        # The whole analysis, once it has streamed in (OCR of the screenshot takes a while).
        wait_until(lambda: "Approach:" in self._answer_text(), timeout=180, interval=0.3,
                   what="the screen analysis")
        self.outcome.screen_analysis = self._answer_text()
        self.report(f"{time.time() - self.t0:7.2f}s  ANALYSIS    "
                    + " | ".join(self.outcome.screen_analysis.splitlines()[:4]))

    def mic_on(self) -> None:
        def off():
            b = self.app.driver.execute_script(
                "return [...document.querySelectorAll('button')].find(b => b.textContent.trim()"
                " === 'Mic') || null")
            return b if b is not None and b.get_attribute("aria-pressed") != "true" else None

        with self._lock:
            button = off()
            if button is not None:
                button.click()
                wait_until(lambda: off() is None, timeout=30, what="the microphone on")
        self.report(f"{time.time() - self.t0:7.2f}s  CLICK       Mic on")

    def _heard(self, line: Line, since: float, timeout: float = 8.0) -> float | None:
        """When the line's words arrived as a final transcript segment after `since`."""
        source = "system" if line.speaker == "interviewer" else "mic"

        def heard():
            with self._lock:
                return next((e["t"] for e in self.outcome.events if e["kind"] == "final"
                             and e["source"] == source and e["t"] >= since
                             and _holds(e["text"], line.key_words)), None)
        try:
            return wait_until(heard, timeout=timeout, interval=0.2, what=repr(line.text))
        except TimeoutError:
            self.report(f"{time.time() - self.t0:7.2f}s  NOT HEARD   {line.text!r}: again")
            return None

    def _answer_text(self) -> str:
        with self._lock:
            return self.app.driver.execute_script(
                "const e = document.querySelector('[data-testid=answer-text]');"
                " return e ? e.textContent : ''")

    # -- the run --------------------------------------------------------------------------------
    def run(self, on_step: Callable[[str], None] = lambda _: None) -> Outcome:
        """Starts the session, plays the script and waits for the last detections. `on_step` is
        told the name of every step (for screenshots)."""
        lines = [(i, x) for i, x in enumerate(self.script) if isinstance(x, Line)]
        audio = {i: synthesize(x, self.folder, i) for i, x in lines}
        self.interview.start_session()
        self.install_probe()
        self.t0 = time.time()
        on_step("session started")
        poller = threading.Thread(target=self._poll_loop, daemon=True)
        poller.start()
        try:
            last_end = None
            for i, item in enumerate(self.script):
                if isinstance(item, Step):
                    getattr(self, item.action)()
                    on_step(item.action)
                    continue
                wav, duration = audio[i]
                if last_end is not None:
                    if item.pause_before is not None:
                        start = last_end + item.pause_before
                    else:
                        start = last_end + max(SHORTEST_PAUSE, TURN_SPACING - duration)
                    time.sleep(max(0.0, start - time.time()))
                spoken = self.say(item, wav, duration)
                last_end = spoken.ended
                for _ in range(3 if item.until_heard else 0):
                    heard = self._heard(item, spoken.started)
                    if heard is not None:
                        # The next turn is spaced from when it was heard: recognition lags
                        # while the stand-in loads.
                        last_end = max(last_end, heard)
                        break
                    spoken = self.say(item, wav, duration)
                    last_end = spoken.ended
                on_step(item.text)
            time.sleep(TURN_SPACING)  # the last turn's detection and answer
            on_step("end")
        finally:
            self._stop.set()
            poller.join()
            if self._task_window:
                self._task_window.stop()
            self._warm.stop()
        self._pending_all()
        return self.outcome

    def _pending_all(self) -> None:
        self.poll()
        for event in self._pending:
            self.report(self.describe(event))
        self._pending.clear()


# -- judging ----------------------------------------------------------------------------------

def _holds(text: str, words) -> bool:
    lowered = text.lower()
    return all(w in lowered for w in words)


@dataclass
class QuestionResult:
    text: str
    chips: list[str]
    to_chip: float | None  # s from the end of its speech
    to_answer: float | None


@dataclass
class Judgement:
    questions: list[QuestionResult]
    small_talk_chips: list[str]  # chips raised while small talk was the last thing said
    answer_chips: list[str]  # chips raised while the candidate's answer was the last thing said


def judge(outcome: Outcome) -> Judgement:
    """Per interviewer question: the chips raised in its turn (until the next utterance) and the
    times from the end of its speech to the first chip and to the first answer text. And the
    chips raised in the other turns (none, when all is well)."""
    turns = []  # (spoken lines of a turn, start, end of the window)
    spoken = outcome.spoken
    i = 0
    while i < len(spoken):
        group = [spoken[i]]
        while (i + 1 < len(spoken) and spoken[i].line.part_of
               and spoken[i + 1].line.part_of == spoken[i].line.part_of):
            i += 1
            group.append(spoken[i])
        i += 1
        turns.append(group)
    windows = []
    for n, group in enumerate(turns):
        end = turns[n + 1][0].started if n + 1 < len(turns) else float("inf")
        windows.append((group, group[0].started, end))

    verdict = Judgement([], [], [])
    for group, start, end in windows:
        line = group[0].line
        chips = [e for e in outcome.chips() if start <= e["t"] < end]
        if line.kind != "question":
            stray = verdict.small_talk_chips if line.kind == "small_talk" else verdict.answer_chips
            stray += [c["text"] for c in chips]
            continue
        ended = group[-1].ended
        answers = [e for e in outcome.events if e["kind"] == "answer" and start <= e["t"] < end
                   and chips and e["question"] == chips[0]["text"]]
        verdict.questions.append(QuestionResult(
            text=" / ".join(s.line.text for s in group),
            chips=[c["text"] for c in chips],
            to_chip=chips[0]["t"] - ended if chips else None,
            to_answer=answers[0]["t"] - ended if answers else None))
    return verdict


def candidate_answers_missing(outcome: Outcome, script=SCRIPT) -> list[str]:
    """The candidate's answers whose key words never showed in the transcript."""
    shown = outcome.transcripts()
    return [line.text for line in script if isinstance(line, Line) and line.speaker == "candidate"
            and not any(_holds(t, line.key_words) for t in shown)]


def question_problems(results: list[QuestionResult], script=SCRIPT) -> list[str]:
    """Every question has exactly one chip (a split question's bursts as one) holding its key
    words; else what is wrong."""
    problems = []
    for group, result in zip(questions(script), results):
        words = [w for line in group for w in line.key_words]
        if len(result.chips) != 1:
            problems.append(f"{result.text!r}: chips {result.chips}")
        elif not _holds(result.chips[0], words):
            problems.append(f"{result.text!r}: chip {result.chips[0]!r} lacks {words}")
    return problems


def table(results: list[QuestionResult]) -> str:
    def ms(v):
        return f"{v * 1000:7.0f} ms" if v is not None else "    (none)"

    rows = [f"{'question':58} {'→ chip':>10} {'→ answer':>10}  chip shown"]
    for r in results:
        rows.append(f"{r.text[:58]:58} {ms(r.to_chip):>10} {ms(r.to_answer):>10}  "
                    f"{r.chips[0][:60] if r.chips else '-'}")
    for label, values in (("→ chip", [r.to_chip for r in results if r.to_chip is not None]),
                          ("→ first answer text",
                           [r.to_answer for r in results if r.to_answer is not None])):
        if values:
            rows.append(f"end of speech {label}: median {statistics.median(values) * 1000:.0f} ms,"
                        f" worst {max(values) * 1000:.0f} ms (n={len(values)})")
    return "\n".join(rows)
