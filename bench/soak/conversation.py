"""The soak benchmark's interview, written as a conversation file for the recognition stand-in's
scripted mode: JSON lines {"stream": "system"|"mic", "at": seconds, "text": ..., "is_final": ...,
"speech_final": ...}, in the order of "at".

The interviewer (system) asks a question every `60 / density` seconds; the candidate (mic)
answers at once, at length, in utterances of 4 to 10 s with short pauses, until shortly before
the next question. A quarter of the answers run on into the next question, and a quarter start
before the interviewer has quite finished. Each utterance comes as the service sends it: interim
results every half second, a final result every three seconds of speech holding only the words
after the previous final, and a last final with speech_final 0.3 s after the end of speech (the
endpointing). Questions come from a few dozen templates with words and numbers filled in, so
that hardly two texts are the same; the candidate's sentences avoid the page's question phrases.

    /usr/bin/python3 bench/soak/conversation.py --minutes 3 --density 4 > talk.jsonl
"""

from __future__ import annotations

import argparse
import json
import random
import sys

WORDS_PER_SECOND = 2.6
INTERIM_EVERY = 0.5
FINAL_EVERY = 3.0
ENDPOINTING = 0.3
LEAD_IN = 2.0  # the first question starts this long after the play command
REPLY_AFTER = (0.2, 0.7)  # the candidate's first words after the question's speech_final, s
BARGE_IN = (0.3, 0.9)  # how early the candidate starts before the question ends, s
PAUSE_BEFORE_QUESTION = (0.5, 1.2)  # silence between the answer and the next question, s
RUN_ON = (0.3, 1.2)  # how far the candidate runs on into the next question, s
OVERLAP_SHARE = 0.25  # of each kind
UTTERANCE = (4.0, 10.0)  # s of speech
PAUSE_IN_ANSWER = (0.4, 0.8)  # s between the candidate's utterances
QUESTION_WORDS = (6, 11)

TECH = ["Python", "Go", "Rust", "Kafka", "Postgres", "Redis", "Kubernetes", "Terraform", "gRPC",
        "React", "TypeScript", "Spark", "Airflow", "Elasticsearch", "Java", "C++"]
THING = ["payment service", "search index", "billing pipeline", "telemetry backend",
         "mobile release", "data migration", "login flow", "reporting job", "cache layer",
         "deploy pipeline", "message queue", "recommendation model", "public API",
         "inventory service", "alerting setup", "test suite"]
TEAM = ["two", "three", "four", "five", "six", "seven", "eight", "ten", "twelve"]
ADJ = ["tight", "shifting", "unclear", "ambitious", "aggressive", "fixed"]

# Questions the page's phrase rules take: an interrogative start, a request or a question mark.
QUESTIONS = [
    "Tell me about the {thing} you worked on.",
    "What was the hardest part of the {thing}?",
    "How did you test the {thing} before launch?",
    "Why did you pick {tech} for the {thing}?",
    "Describe a conflict inside a team of {team}.",
    "How would you scale the {thing} tenfold?",
    "What would you change in the {thing} today?",
    "Walk me through your {tech} code reviews.",
    "How do you handle a {adj} deadline?",
    "What is your experience with {tech}?",
    "Have you ever led a team of {team}?",
    "Explain how the {thing} stored its data.",
    "How did you measure the {thing} in production?",
    "What did the {thing} cost to run each month?",
    "Why did the {thing} fail that first time?",
    "Can you compare {tech} with {tech2}?",
    "How do you onboard {team} new engineers?",
    "What metrics did you watch for the {thing}?",
    "Describe your worst outage with {tech}.",
    "How would you design the {thing} again?",
    "What are your strengths with {tech}?",
    "Tell me how you split work among {team} people.",
    "How did you keep the {thing} secure?",
    "Which trade offs did the {thing} force?",
    "Give me an example of a {adj} rollout.",
    "How do you decide between {tech} and {tech2}?",
    "What was your role in the {thing}?",
    "How did you deal with a {adj} scope?",
    "Why are you leaving your current team of {team}?",
    "Where did the {thing} spend most of its latency?",
    "What is the biggest {tech} bug you have met?",
    "Talk about mentoring {team} junior developers.",
    "How would you debug a slow {thing}?",
    "Who owned the {thing} after you left?",
    "What happened when the {thing} went over budget?",
    "Explain a {adj} decision on the {thing}.",
]

# The candidate's sentences: statements, no question phrases ("make", "find", "check", "add",
# "design", "build", "support" and the like are rule words), no small-talk phrases, no
# question mark.
ANSWERS = [
    "In my last role I owned the {thing} for about {n} months.",
    "We were a team of {team} and I led the backend part.",
    "The first version ran on {tech} and it was too slow at peak.",
    "So we moved the hot path to {tech2} and cut the latency by {pct} percent.",
    "Looking back the real problem was the data model and not the language.",
    "I wrote a short proposal and we agreed on it within a week.",
    "We shipped it behind a flag to {pct} percent of the users first.",
    "The error rate dropped from {small} percent to almost zero.",
    "I paired with two engineers every morning during that month.",
    "We kept a dashboard with the p95 latency and the queue depth.",
    "The hardest part was agreeing on the ownership with the other team.",
    "It took {n} sprints in total and we were a week late.",
    "The budget was around {k} thousand dollars a year for the cluster.",
    "Our on call rotation had {team} people and it felt fair.",
    "I learned to put decisions on paper early and share them widely.",
    "The migration moved {k} million rows without any downtime.",
    "We used {tech} for the workers and {tech2} for the storage.",
    "My manager gave me the lead role after the first release.",
    "That project taught me to plan for failure from day one.",
    "Afterwards we kept the {thing} running with very little effort.",
    "Most of the latency came from the network and the serialisation.",
    "I would keep the same team but start the load tests earlier.",
    "We wrote runbooks for the five most common alerts.",
    "In the end the customers saw faster pages and fewer errors.",
    "Honestly the first estimate was wrong by a factor of two.",
    "The review culture there was strict but friendly.",
    "We measured everything in staging with recorded traffic.",
    "I spent the first week reading the old {tech} services.",
    "The launch went well and the pager stayed quiet that night.",
    "After that I moved on to the {thing} of the same product.",
]


def _fill(template: str, rng: random.Random) -> str:
    tech, tech2 = rng.sample(TECH, 2)
    return template.format(thing=rng.choice(THING), tech=tech, tech2=tech2,
                           team=rng.choice(TEAM), adj=rng.choice(ADJ), n=rng.randint(2, 14),
                           pct=rng.choice([5, 10, 15, 20, 25, 30, 40, 50, 60]),
                           small=rng.choice(["two", "three", "four", "five"]),
                           k=rng.randint(2, 90))


class Questions:
    """Questions from the templates in a shuffled deck, so that they come round evenly."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.deck: list[str] = []

    def next(self) -> str:
        while True:
            if not self.deck:
                self.deck = list(QUESTIONS)
                self.rng.shuffle(self.deck)
            text = _fill(self.deck.pop(), self.rng)
            if QUESTION_WORDS[0] <= len(text.split()) <= QUESTION_WORDS[1]:
                return text


def answer_text(rng: random.Random, seconds: float) -> str:
    """About `seconds` of the candidate's speech."""
    wanted = max(3, round(seconds * WORDS_PER_SECOND))
    words: list[str] = []
    while len(words) < wanted:
        words += _fill(rng.choice(ANSWERS), rng).split()
    return " ".join(words[:wanted])  # cut off mid-sentence when the time is up


def utterance(stream: str, start: float, text: str) -> tuple[list[dict], float]:
    """The results of one utterance starting at `start`, and when its speech ends."""
    words = text.split()
    end = start + len(words) / WORDS_PER_SECOND
    events = []
    committed = 0  # words already sent in a final result
    last_final = start
    t = start + INTERIM_EVERY
    while t < end:
        spoken = min(len(words) - 1, int((t - start) * WORDS_PER_SECOND))  # the open word held back
        if spoken > committed:
            final = t - last_final >= FINAL_EVERY
            events.append({"stream": stream, "at": round(t, 3),
                           "text": " ".join(words[committed:spoken]),
                           "is_final": final, "speech_final": False})
            if final:
                committed, last_final = spoken, t
        t += INTERIM_EVERY
    events.append({"stream": stream, "at": round(end + ENDPOINTING, 3),
                   "text": " ".join(words[committed:]), "is_final": True, "speech_final": True})
    return events, end


def conversation(minutes: float, density: float, seed: int = 1) -> tuple[list[dict], dict]:
    """The events for `minutes` of interview with `density` questions a minute, and a summary."""
    rng = random.Random(seed)
    questions = Questions(rng)
    period = 60.0 / density
    length = minutes * 60.0
    events: list[dict] = []
    stats = {"questions": 0, "answers": 0, "barge_ins": 0, "run_ons": 0}
    busy_until = 0.0  # the end of the candidate's speech
    cycle = 0
    while True:
        ask = LEAD_IN + cycle * period + rng.uniform(0.0, 0.3)
        if ask > length - 10.0:
            break
        ask = max(ask, busy_until - RUN_ON[1])  # never starts long before the candidate stops
        q_events, q_end = utterance("system", ask, questions.next())
        events += q_events
        stats["questions"] += 1

        if rng.random() < OVERLAP_SHARE:
            start = q_end - rng.uniform(*BARGE_IN)
            stats["barge_ins"] += 1
        else:
            start = q_end + ENDPOINTING + rng.uniform(*REPLY_AFTER)
        next_ask = LEAD_IN + (cycle + 1) * period
        if rng.random() < OVERLAP_SHARE:
            stop = next_ask + rng.uniform(*RUN_ON)
            stats["run_ons"] += 1
        else:
            stop = next_ask - rng.uniform(*PAUSE_BEFORE_QUESTION)
        stop = min(stop, length - ENDPOINTING)
        while start < stop - 1.0:
            end = start + rng.uniform(*UTTERANCE)
            if stop - end < UTTERANCE[0]:
                end = stop  # no short remainder: this utterance runs to the end
            a_events, a_end = utterance("mic", start, answer_text(rng, end - start))
            events += a_events
            stats["answers"] += 1
            busy_until = a_end
            start = a_end + ENDPOINTING + rng.uniform(*PAUSE_IN_ANSWER)
        cycle += 1
    events.sort(key=lambda e: e["at"])
    stats["length_s"] = events[-1]["at"] if events else 0.0
    stats["events"] = len(events)
    return events, stats


def write(path: str, events: list[dict]) -> None:
    with open(path, "w", encoding="utf-8") as f:
        for event in events:
            f.write(json.dumps(event) + "\n")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--density", type=float, default=4, help="questions a minute")
    ap.add_argument("--seed", type=int, default=1)
    opts = ap.parse_args()
    events, stats = conversation(opts.minutes, opts.density, opts.seed)
    for event in events:
        sys.stdout.write(json.dumps(event) + "\n")
    print(f"{stats['questions']} questions, {stats['answers']} answer utterances, "
          f"{stats['barge_ins']} answers starting early, {stats['run_ons']} running on, "
          f"{stats['events']} results", file=sys.stderr)


if __name__ == "__main__":
    main()
