"""Conversation files played through the control socket reach the mapped connections as the
service's own results, in order and never before their offsets; a bad file plays nothing.

Run: /usr/bin/python3 -m pytest devservices/recognition
"""

import asyncio
import json
import os
import socket
import ssl
import sys
import tempfile
import time

import pytest
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_process import KEY, QUERY, running_standin  # noqa: E402

# Out of order on purpose: results are due by their offsets, equal offsets in file order.
CONVERSATION = [
    {"stream": "system", "at": 0.0, "text": "Tell me about", "is_final": False, "speech_final": False},
    {"stream": "system", "at": 0.3, "text": "Tell me about your last", "is_final": False, "speech_final": False},
    {"stream": "mic", "at": 0.5, "text": "Tell me about", "is_final": True, "speech_final": True},
    {"stream": "system", "at": 0.7, "text": "project.", "is_final": True, "speech_final": True},
    {"stream": "system", "at": 0.4, "text": "Tell me about your last", "is_final": True, "speech_final": False},
    {"stream": "mic", "at": 0.7, "text": "Sure, I", "is_final": False, "speech_final": False},
    {"stream": "mic", "at": 0.9, "text": "Sure, I built it.", "is_final": True, "speech_final": True},
]


@pytest.fixture(scope="module")
def service():
    """A stand-in that recognises nothing, with its control socket and record file; yields
    (url, context, command, events)."""
    with tempfile.TemporaryDirectory() as tmp:
        control, record = os.path.join(tmp, "control"), os.path.join(tmp, "record.jsonl")
        with running_standin("--no-recognize", "--control", control, "--record",
                             record) as (certs, port):
            def command(line):
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(control)
                    s.sendall(line.encode() + b"\n")
                    return s.makefile().readline().strip()

            def events(kind):
                with open(record, encoding="utf-8") as f:
                    return [e for e in map(json.loads, f) if e["event"] == kind]

            context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
            yield f"wss://localhost:{port}/v1/listen?{QUERY}", context, command, events


def conversation_file(lines, folder, name="conversation.jsonl"):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("# a comment, then a blank line\n\n")
        f.writelines((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    return path


async def connect(url, context, events):
    """A connection and its number in the record."""
    known = len(events("open"))
    ws = await websockets.connect(url, ssl=context, extra_headers={"Authorization": "Token " + KEY})
    await ws.send(json.dumps({"type": "KeepAlive"}))
    for _ in range(100):
        opened = events("open")[known:]
        if opened:
            return ws, opened[0]["conn"]
        await asyncio.sleep(0.05)
    raise AssertionError("the connection is not in the record")


def waited(find, what):
    """find()'s first true value, polled for up to 30 s."""
    deadline = time.monotonic() + 30
    while not (value := find()):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
    return value


def ended(events, path):
    return waited(lambda: [e for e in events("script-end") if e["file"] == path], "script-end")


def due(stream):
    lines = sorted((line for line in CONVERSATION if line["stream"] == stream),
                   key=lambda line: line["at"])
    return [(line["text"], line["is_final"], line["speech_final"]) for line in lines]


def test_a_play_reaches_each_connection_in_order_as_service_results(service, tmp_path):
    url, context, command, events = service
    path = conversation_file(CONVERSATION, tmp_path)

    async def session():
        (system, a), (mic, b) = [await connect(url, context, events) for _ in range(2)]
        asked = time.monotonic()
        answer = await asyncio.to_thread(command, f"play {path} system={a} mic={b}")
        assert answer == "ok"

        async def take(ws, count):
            got = []
            while len(got) < count:
                got.append((json.loads(await asyncio.wait_for(ws.recv(), 30)), time.monotonic()))
            return got

        got = await asyncio.gather(take(system, len(due("system"))), take(mic, len(due("mic"))))
        await system.close()
        await mic.close()
        return asked, got, (a, b)

    asked, (system, mic), conns = asyncio.run(session())
    for stream, got in (("system", system), ("mic", mic)):
        results = [m for m, _ in got]
        assert [(r["channel"]["alternatives"][0]["transcript"], r["is_final"], r["speech_final"])
                for r in results] == due(stream)
        for r in results:
            assert r["type"] == "Results" and r["channel_index"] == [0, 1]
            assert set(r["channel"]["alternatives"][0]) == {"transcript", "confidence", "words"}
            assert r["metadata"]["request_id"] == results[0]["metadata"]["request_id"]
        # a final is definitive for its stretch: the next result starts where it ended
        for before, after in zip(results, results[1:]):
            if before["is_final"]:
                assert after["start"] == pytest.approx(before["start"] + before["duration"],
                                                       abs=2e-3)
        # never before its offset
        offsets = sorted(line["at"] for line in CONVERSATION if line["stream"] == stream)
        assert all(received - asked >= at for (_, received), at in zip(got, offsets))
    assert system[0][0]["metadata"]["request_id"] != mic[0][0]["metadata"]["request_id"]

    end = ended(events, path)[0]
    sent = [e for e in events("script-result") if e["play"] == end["play"]]
    assert len(sent) == len(CONVERSATION)
    assert all(e["conn"] == conns[e["stream"] == "mic"] and e["late_ms"] is not None for e in sent)
    assert (end["lines"], end["sent"], end["skipped"], end["stopped"]) == (len(CONVERSATION),
                                                                          len(CONVERSATION), 0, False)


def test_unmapped_streams_are_skipped_and_stop_play_ends_a_play(service, tmp_path):
    url, context, command, events = service
    lines = [{"stream": "system", "at": 0.0, "text": "Hello.", "is_final": True, "speech_final": True},
             {"stream": "mic", "at": 0.1, "text": "Hi.", "is_final": True, "speech_final": True},
             {"stream": "system", "at": 60.0, "text": "Later.", "is_final": True, "speech_final": True}]
    path = conversation_file(lines, tmp_path)

    async def session():
        ws, conn = await connect(url, context, events)
        answer = await asyncio.to_thread(command, f"play {path} system={conn}")
        assert answer == "ok"
        first = json.loads(await asyncio.wait_for(ws.recv(), 30))
        skip = await asyncio.to_thread(waited, lambda: [
            e for e in events("script-skip") if e["transcript"] == "Hi."], "the skip")
        assert await asyncio.to_thread(command, "stop-play") == "ok"
        end = await asyncio.to_thread(ended, events, path)
        await ws.close()
        return first, skip[0], end[0]

    first, skip, end = asyncio.run(session())
    assert first["channel"]["alternatives"][0]["transcript"] == "Hello."
    assert (skip["stream"], skip["conn"], skip["why"]) == ("mic", None, "no connection for the stream")
    assert (end["lines"], end["sent"], end["skipped"], end["stopped"]) == (3, 1, 1, True)


GOOD = json.dumps(CONVERSATION[0])


@pytest.mark.parametrize("bad, args, error", [
    ("not json", "system={a}", ":4: not JSON"),
    ("[1, 2]", "system={a}", ":4: not a JSON object"),
    ('{"stream": "speaker", "at": 1, "text": "x", "is_final": true, "speech_final": true}',
     "system={a}", ':4: stream must be "system" or "mic"'),
    ('{"stream": "mic", "at": 1, "text": "x", "is_final": true}', "system={a}",
     ":4: speech_final is missing"),
    ('{"stream": "mic", "at": -1, "text": "x", "is_final": true, "speech_final": true}',
     "system={a}", ":4: at must be"),
    ('{"stream": "mic", "at": "1", "text": "x", "is_final": true, "speech_final": true}',
     "system={a}", ":4: at has the wrong type"),
    ('{"stream": "mic", "at": 1, "text": "x", "is_final": 1, "speech_final": false}',
     "system={a}", ":4: is_final has the wrong type"),
    ('{"stream": "mic", "at": 1, "text": "x", "is_final": false, "speech_final": true}',
     "system={a}", ":4: speech_final is only sent with is_final"),
    ('{"stream": "mic", "at": 1, "text": "x", "is_final": true, "speech_final": true, "end": 2}',
     "system={a}", ":4: unknown field 'end'"),
    (GOOD, "system=999", "no open connection 999"),
    (GOOD, "", "play maps no stream"),
    (GOOD, "speaker={a}", "unknown argument"),
], ids=["json", "object", "stream", "missing", "negative-at", "string-at", "int-flag",
        "interim-speech-final", "unknown-field", "unknown-conn", "no-mapping", "bad-mapping"])
def test_a_bad_file_or_command_plays_nothing(service, tmp_path, bad, args, error):
    url, context, command, events = service
    path = conversation_file([GOOD, bad], tmp_path)

    marker = conversation_file([{"stream": "system", "at": 0, "text": "Marker.", "is_final": True,
                                 "speech_final": True}], tmp_path, "marker.jsonl")

    async def session():
        ws, conn = await connect(url, context, events)
        plays = max((e["play"] for e in events("script-end")), default=0)
        answer = await asyncio.to_thread(command, f"play {path} {args.format(a=conn)}".strip())
        # The next play gets the next number: the refused one was never started.
        assert await asyncio.to_thread(command, f"play {marker} system={conn}") == "ok"
        end = await asyncio.to_thread(ended, events, marker)
        received = json.loads(await asyncio.wait_for(ws.recv(), 30))
        await ws.close()
        return answer, end[0]["play"] - plays, received

    answer, played, received = asyncio.run(session())
    assert answer.startswith("error: ") and error in answer, answer
    if error.startswith(":"):
        assert answer.startswith(f"error: {path}{error}"), answer
    assert played == 1
    assert received["channel"]["alternatives"][0]["transcript"] == "Marker."
