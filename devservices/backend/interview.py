"""The interview endpoints of the backend stand-in: question classification, streamed answers
and screen analysis. Still a stand-in: rules and templates instead of a language model, and OCR
by tesseract for screenshots, so that what comes back visibly quotes what was sent.

Every function here takes the request's JSON object, refuses a malformed one with
standin.Refused(400, ...) and answers the value to send.
"""

from __future__ import annotations

import re
import subprocess
from typing import Any

import standin

# The small talk the page's own phrase rules leave out: none of it is an interview question.
SMALL_TALK = [
    ["can you hear me", "hear me okay", "audio working", "is my mic"],
    ["take a break", "need a break", "want a break", "pause for a moment"],
    ["how are you doing", "how are you today", "how's it going", "how was your"],
    ["schedule a follow", "next steps", "wrap up for today", "wrap up here"],
    ["minutes left", "time left", "running low on time", "how much time"],
    ["share my screen", "let me pull", "one second", "hold on a moment", "hold on a sec"],
    ["nice to meet", "good to meet", "pleasure to meet", "thanks for joining"],
    ["can you see", "do you see", "see my screen", "see the screen"],
]
TASK_VERBS = ["write", "build", "create", "find", "solve", "implement", "code", "design", "fix",
              "sort", "check", "merge", "handle", "add", "remove", "make", "scale"]
ANNOUNCERS = ["I'll", "I'm going to", "let me", "I will", "we will", "I can", "we can"]


def _any_of(phrases: list[str]) -> str:
    return "(?:" + "|".join(re.escape(p) for p in phrases) + ")"


# ASCII word boundaries, like the page's rules.
EXCLUSIONS = [re.compile(rf"\b{_any_of(group)}\b", re.IGNORECASE | re.ASCII) for group in SMALL_TALK]
EXCLUSIONS.append(re.compile(rf"\b{_any_of(ANNOUNCERS)}\s+{_any_of(TASK_VERBS)}\b",
                             re.IGNORECASE | re.ASCII))

INTERROGATIVE = re.compile(
    r"^(?:what|why|how|when|where|who|which|can|could|would|will|should|do|does|did|is|are|"
    r"have|has)\b", re.IGNORECASE | re.ASCII)
REQUEST = re.compile(
    r"^(?:tell me|describe|explain|walk me through|take me through|give me|talk about|compare|"
    r"implement|write|design|build|solve|show me|let's|suppose|imagine)\b", re.IGNORECASE | re.ASCII)
# Short continuations that ask something only after an earlier question.
FOLLOW_UP = re.compile(r"^(?:(?:and\s+)?(?:the same for|same for)|and\s+(?:the|your|for|if))\b",
                       re.IGNORECASE | re.ASCII)
# Words an utterance cannot end on when it is whole: a classifier takes a question cut off after
# one of them for the first part of a longer one, not for a question yet.
DANGLING_WORDS = frozenset(
    "a an the to about through for with from if when where how your you me my and or but time "
    "have is are of say".split())
FILLERS = re.compile(r"^(?:(?:um+|uh+|er+|so|okay|ok|well|alright|right|now)\b[,.]?\s*)+",
                     re.IGNORECASE | re.ASCII)


def _sentences(text: str) -> list[str]:
    return [s.strip() for s in re.split(r"(?<=[.!?])\s+", text.strip()) if s.strip()]


def _clean(sentence: str) -> str:
    text = FILLERS.sub("", " ".join(sentence.split())).strip(" ,")
    if not text:
        return ""
    text = text[0].upper() + text[1:]
    if INTERROGATIVE.match(text) and text[-1] not in ".!?":
        text += "?"
    return text


def _last_question(recent_context: str) -> str:
    asked = re.findall(r"^Q: (.+)$", recent_context, re.MULTILINE)
    return asked[-1].strip() if asked else ""


def _ends_dangling(transcript: str) -> bool:
    words = transcript.split()
    return bool(words) and words[-1].lower().rstrip(".,!?") in DANGLING_WORDS


def classify(transcript: str, recent_context: str = "") -> str:
    """The question the transcript ends with, cleaned up; "" when it ends with none or is cut
    off mid-sentence."""
    sentences = _sentences(transcript)
    if not sentences or _ends_dangling(transcript):
        return ""
    last = sentences[-1]
    if any(p.search(last) for p in EXCLUSIONS):
        return ""
    question = _clean(last)
    if not question:
        return ""
    if question.endswith("?") or INTERROGATIVE.match(question) or REQUEST.match(question):
        return question
    earlier = _last_question(recent_context)
    if earlier and FOLLOW_UP.match(question) and len(question.split()) <= 8:
        return f"{question.rstrip('.')}? (following up on: {earlier})"
    return ""


def detect_question(body: dict[str, Any]) -> dict[str, Any]:
    transcript = body.get("transcript")
    if not isinstance(transcript, str):
        raise standin.Refused(400, "transcript is required")
    context = body.get("recent_context", "")
    if not isinstance(context, str):
        raise standin.Refused(400, "recent_context must be a string")
    question = classify(transcript, context)
    return {"isQuestion": bool(question), "question": question}


def _optional_text(body: dict[str, Any], key: str) -> str:
    value = body.get(key, "")
    if not isinstance(value, str):
        raise standin.Refused(400, f"{key} must be a string")
    return value.strip()


def _words(text: str) -> set[str]:
    return {w for w in re.findall(r"[a-z0-9]+", text.lower()) if len(w) > 3}


def best_line(text: str, topic: str) -> str:
    """The line of `text` that shares most words with `topic` (the longest one on a tie)."""
    lines = [" ".join(line.split()) for line in text.splitlines() if line.strip()]
    if not lines:
        return ""
    wanted = _words(topic)
    return max(lines, key=lambda line: (len(_words(line) & wanted), len(line)))


def _history(body: dict[str, Any]) -> list[dict[str, str]]:
    history = body.get("conversation_history")
    if not isinstance(history, list):
        raise standin.Refused(400, "transcription and conversation_history are required")
    for item in history:
        if (not isinstance(item, dict) or not isinstance(item.get("question"), str)
                or not isinstance(item.get("answer", ""), str)):
            raise standin.Refused(400, "conversation_history items need a question")
    return history


def answer(body: dict[str, Any]) -> str:
    """A suggested answer built from what the request carries."""
    question = body.get("transcription")
    if not isinstance(question, str) or not question.strip():
        raise standin.Refused(400, "transcription and conversation_history are required")
    history = _history(body)
    question = " ".join(question.split())
    fields = {key: _optional_text(body, key) for key in (
        "company", "resume_summary", "jd_summary", "extra_instructions", "recent_transcript",
        "screen_context")}

    lines = [f"Answering “{question}”"
             + (f" for {fields['company']}." if fields["company"] else ".")]
    if fields["screen_context"]:
        lines.append(f"On your screen: “{best_line(fields['screen_context'], question)}”.")
    if fields["resume_summary"]:
        lines.append(f"From your résumé: “{best_line(fields['resume_summary'], question)}”.")
    if fields["jd_summary"]:
        lines.append(f"The role asks for: “{best_line(fields['jd_summary'], question)}”.")
    if history:
        lines.append(f"Building on the earlier question “{history[-1]['question']}”.")
    if fields["extra_instructions"]:
        lines.append(f"Keeping to your instructions: {fields['extra_instructions']}")
    lines.append("Structure it — situation → what you did and why → the result in numbers → "
                 "what you’d do differently next time.")
    return "\n".join(lines)


def ocr(jpeg: bytes, timeout: float = 60.0) -> str:
    """The text tesseract reads in the image, one line a line."""
    try:
        done = subprocess.run(["tesseract", "stdin", "stdout", "-l", "eng", "--psm", "3"],
                              input=jpeg, capture_output=True, timeout=timeout, check=False)
    except FileNotFoundError:
        raise standin.Refused(500, "OCR is not installed (tesseract-ocr)") from None
    except subprocess.TimeoutExpired:
        raise standin.Refused(500, "OCR took too long") from None
    if done.returncode != 0:
        raise standin.Refused(422, "The screenshot could not be read")
    text = done.stdout.decode("utf-8", "replace")
    return "\n".join(" ".join(line.split()) for line in text.splitlines() if line.strip())


def decode_screenshot(body: dict[str, Any]) -> bytes:
    shot = body.get("screenshot")
    if not isinstance(shot, str) or not shot:
        raise standin.Refused(400, "screenshot is required")
    raw = standin.decode_base64(shot, "screenshot is not valid base64")
    if not (raw.startswith(b"\xff\xd8") and raw.endswith(b"\xff\xd9")):
        raise standin.Refused(400, "screenshot is not a whole JPEG image")
    return raw


def analysis(body: dict[str, Any]) -> str:
    """What the screenshot shows, quoting the text read from it."""
    raw = decode_screenshot(body)
    fields = {key: _optional_text(body, key) for key in (
        "previousContext", "resumeContent", "jobDescription", "instructions")}
    seen = ocr(raw)
    lines = []
    if fields["previousContext"]:
        first = fields["previousContext"].splitlines()[0]
        lines.append(f"Continuing from the previous analysis ({first})")
    if seen:
        lines.append("The screen reads:")
        lines.extend(f"> {line}" for line in seen.splitlines())
    else:
        lines.append("No text could be read on the screen.")
    if fields["jobDescription"]:
        lines.append(f"Relevant to the role: “{best_line(fields['jobDescription'], seen)}”.")
    lines.append("Approach: restate the task, clarify the input limits, write the simple version "
                 "first, then improve it and name the edge cases.")
    return "\n".join(lines)
