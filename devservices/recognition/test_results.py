"""Long speech comes back as consecutive final stretches, like the real service sends it: each
final covers the audio after the previous one, their texts joined are the utterance, and only
the last carries speech_final.

Run: /usr/bin/python3 -m pytest devservices/recognition
"""

import asyncio
import json
import os
import ssl
import subprocess
import sys
import tempfile

import pytest
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_process import KEY, QUERY, running_standin  # noqa: E402

LONG = "tell me about a time you led a team under pressure"
SHORT = "tell me about yourself"
REPLY = "yes i can hear you fine thank you"


def speech(text, tmp):
    wav, raw = os.path.join(tmp, "s.wav"), os.path.join(tmp, "s.raw")
    subprocess.run(["espeak-ng", "-v", "en-us+klatt2", "-s", "170", "-w", wav, text], check=True)
    subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                    "-t", "raw", raw], check=True)
    with open(raw, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def results_of():
    """Sends silence (half a second unless told), the speech and a second of silence; answers
    the Results messages the service sent back."""
    with tempfile.TemporaryDirectory() as tmp:
        grammar = os.path.join(tmp, "phrases.txt")
        with open(grammar, "w") as f:
            f.write(f"{LONG}\n{SHORT}\n{REPLY}\n")
        with running_standin("--grammar", grammar, "--interim-every", "0.2",
                             "--final-every", "1.0") as (certs, port):
            url = f"wss://localhost:{port}/v1/listen?{QUERY}"
            context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))

            async def session(pcm, lead):
                audio = bytes(int(lead * 32000) // 2 * 2) + pcm + bytes(32000)
                async with websockets.connect(url, ssl=context, extra_headers={
                        "Authorization": "Token " + KEY}) as ws:
                    for i in range(0, len(audio), 640):
                        await ws.send(audio[i:i + 640])
                    await ws.send(json.dumps({"type": "CloseStream"}))
                    return [m for m in map(json.loads, [m async for m in ws])
                            if m["type"] == "Results"]

            yield lambda text, lead=0.5: asyncio.run(session(speech(text, tmp), lead))


def transcript(result):
    return result["channel"]["alternatives"][0]["transcript"]


@pytest.mark.parametrize("text, stretches", [(LONG, 3), (SHORT, 2)])
def test_speech_is_finalised_in_consecutive_stretches(results_of, text, stretches):
    results = results_of(text)
    finals = [r for r in results if r["is_final"]]
    assert len(finals) >= stretches, [transcript(r) for r in results]
    assert " ".join(transcript(r) for r in finals) == text
    assert [r["speech_final"] for r in finals] == [False] * (len(finals) - 1) + [True]
    # each final starts where the previous one ended: no audio is covered twice
    for before, after in zip(finals, finals[1:]):
        assert after["start"] == pytest.approx(before["start"] + before["duration"], abs=1e-3)
    # interim results after a final hold only the words after it
    first = transcript(finals[0])
    after_first = results[results.index(finals[0]) + 1:]
    assert all(not transcript(r).startswith(first) for r in after_first if not r["is_final"])


def test_the_first_utterance_after_a_long_silence_is_heard(results_of):
    # A capture usually starts well before anybody speaks.
    finals = [r for r in results_of(REPLY, lead=20) if r["is_final"]]
    assert " ".join(transcript(r) for r in finals) == REPLY
