#!/usr/bin/python3
"""Interview benchmark with the real app and the stand-ins (tests/e2e/interview_helpers.py):

- chip: from the page's receipt of a "system-transcript" event with speech_final to the
  question's chip in the DOM; target: the detector's local delay + 50 ms;
- answer: from the arrival of each streamed answer chunk in the page to the answer panel holding
  its text (in the DOM, and at the next animation frame); target: within 50 ms (p95).

    /usr/bin/python3 bench/interview/run.py [--runs 6] [--json bench/interview/results/latest.json]
"""

import argparse
import datetime
import json
import os
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from interview_helpers import Interview  # noqa: E402

QUESTIONS = [
    # (spoken text, the detector's local delay for it)
    ("what is your greatest strength", 500),
    ("tell me about a time you led a team under pressure", 500),
]
CHIP_MARGIN_MS = 50
ANSWER_TARGET_MS = 50

# Marks, in the page's own clock: speech_final events as the page receives them, chips as they
# appear, answer chunks as the page's fetch hands them on, and the answer text as it is shown.
PROBE = r"""
if (!window.__bench) {
  const b = window.__bench = { finals: [], chips: [], chunks: [], shown: [] };
  window.__TALVORA__.listen('system-transcript', (p) => {
    if (p && p.speech_final) b.finals.push({ t: performance.now(), text: p.text });
  });
  const seen = new Set();
  let shownLength = -1;
  new MutationObserver(() => {
    const t = performance.now();
    for (const chip of document.querySelectorAll('[data-testid=question-chip] .chip-text')) {
      if (!seen.has(chip)) { seen.add(chip); b.chips.push({ t, text: chip.textContent }); }
    }
    const answer = document.querySelector('[data-testid=answer-text]');
    const length = answer && !answer.querySelector('[data-testid=answer-dots]') ? answer.textContent.length : 0;
    if (length !== shownLength) {
      shownLength = length;
      const mark = { t, length, frame: null };
      b.shown.push(mark);
      requestAnimationFrame(() => { mark.frame = performance.now(); });
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  const fetch0 = window.fetch;
  window.fetch = async (input, init) => {
    const res = await fetch0(input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (!url.includes('/api/generate-response') || !res.body) return res;
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const answer = { start: performance.now(), chunks: [] };
    b.chunks.push(answer);
    let total = 0;
    const body = new ReadableStream({
      async pull(controller) {
        const { done, value } = await reader.read();
        if (done) { controller.close(); return; }
        total += decoder.decode(value, { stream: true }).length;
        answer.chunks.push({ t: performance.now(), total });
        controller.enqueue(value);
      },
    });
    return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
  };
}
"""


def chips_seen(app) -> int:
    """Chips that have appeared so far (the strip shows only the two newest)."""
    return app.driver.execute_script("return window.__bench.chips.length")


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def summary(values):
    return {"n": len(values), "median": percentile(values, 50), "p95": percentile(values, 95),
            "max": max(values) if values else None}


def fmt(s):
    if not s["n"]:
        return "no samples"
    return f"median {s['median']:.1f} ms, p95 {s['p95']:.1f} ms, max {s['max']:.1f} ms (n={s['n']})"


def answer_delays(marks):
    """Per chunk: arrival -> first shown state holding it (DOM and next frame)."""
    dom, frame = [], []
    shown = marks["shown"]
    for answer in marks["chunks"]:
        # The text shown for this answer starts afresh: only states after its request count.
        later = [s for s in shown if s["t"] >= answer["start"]]
        for chunk in answer["chunks"]:
            hit = next((s for s in later if s["t"] >= chunk["t"] and s["length"] >= chunk["total"]),
                       None)
            if hit:
                dom.append(hit["t"] - chunk["t"])
                if hit["frame"] is not None:
                    frame.append(hit["frame"] - chunk["t"])
    return dom, frame


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--runs", type=int, default=6, help="questions spoken (alternating)")
    ap.add_argument("--json", help="write every sample and summary to this file")
    opts = ap.parse_args()
    # A stopped run still stops everything it started (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    os.environ.setdefault("TALVORA_BIN", str(REPO / "build" / "dev" / "src" / "talvora"))

    report = {"when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
              "cpus": os.cpu_count(), "load_average_at_start": os.getloadavg(), "runs": []}
    interview = Interview()
    try:
        interview.start_session()
        app = interview.app
        app.driver.execute_script(PROBE)
        for run in range(opts.runs):
            spoken, local_delay = QUESTIONS[run % len(QUESTIONS)]
            before = chips_seen(app)
            interview.pulse.say(spoken + "?")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and chips_seen(app) <= before:
                time.sleep(0.2)
            time.sleep(4)  # the answer streams in
            report["runs"].append({"spoken": spoken, "local_delay_ms": local_delay})
            # Past the merge window, so that the next question is a candidate of its own.
            time.sleep(5)
        marks = app.driver.execute_script("return window.__bench")
        shot = REPO / "bench" / "interview" / "results" / "live-view.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        interview.screenshot(shot)
    finally:
        interview.stop()
    report["load_average_at_end"] = os.getloadavg()

    chip_delays, misses = [], 0
    for chip in marks["chips"]:
        final = max((f for f in marks["finals"] if f["t"] <= chip["t"]), key=lambda f: f["t"],
                    default=None)
        if final is None:
            misses += 1
            continue
        chip_delays.append(chip["t"] - final["t"])
    dom, frame = answer_delays(marks)
    report["marks"] = marks
    report["summary"] = {"chip_after_speech_final_ms": summary(chip_delays),
                         "chip_without_final": misses,
                         "answer_chunk_to_dom_ms": summary(dom),
                         "answer_chunk_to_frame_ms": summary(frame)}

    local = max(d for _, d in QUESTIONS)
    chip_s = report["summary"]["chip_after_speech_final_ms"]
    print(f"speech_final -> chip : {fmt(chip_s)}; target <= local delay ({local} ms) + "
          f"{CHIP_MARGIN_MS} ms: {'meets' if chip_s['n'] and chip_s['max'] <= local + CHIP_MARGIN_MS else 'MISSES'}")
    for key, label in (("answer_chunk_to_dom_ms", "chunk -> answer text in DOM"),
                       ("answer_chunk_to_frame_ms", "chunk -> next frame      ")):
        s = report["summary"][key]
        ok = s["n"] and s["p95"] <= ANSWER_TARGET_MS
        print(f"{label} : {fmt(s)}; target p95 <= {ANSWER_TARGET_MS} ms: "
              f"{'meets' if ok else 'MISSES'}")
    print("load average at start/end: "
          + " ".join(f"{x:.2f}" for x in report["load_average_at_start"]) + " / "
          + " ".join(f"{x:.2f}" for x in report["load_average_at_end"]))
    if opts.json:
        Path(opts.json).parent.mkdir(parents=True, exist_ok=True)
        Path(opts.json).write_text(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
