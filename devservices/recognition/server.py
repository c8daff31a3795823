#!/usr/bin/python3
"""Development stand-in for the streaming speech-recognition service.

A WebSocket-over-TLS server on loopback that serves "/v1/listen" the way the real service does
for this application: it checks the path, the exact query and the "Token" credential, honours
KeepAlive and CloseStream, closes idle connections, and answers binary linear16 16 kHz mono
audio with interim and final hypotheses from pocketsphinx in the service's JSON shape.

Every connection, handshake and frame is appended to a JSONL record file for tests. The
credential itself is never written there. A control socket switches faults and plays
conversation files (timed results per stream, without audio) onto chosen connections. See
README.md for the command line.
"""

from __future__ import annotations

import argparse
import array
import asyncio
import contextlib
import datetime
import hashlib
import http
import json
import math
import os
import random
import signal
import socket
import ssl
import struct
import sys
import time
import uuid
from dataclasses import dataclass
from typing import Any, Callable

import websockets
from websockets.exceptions import ConnectionClosed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import recognition_keys  # noqa: E402
from websockets.server import WebSocketServerProtocol

EXPECTED_PATH = "/v1/listen"
EXPECTED_QUERY = (
    "model=nova-3&encoding=linear16&sample_rate=16000&channels=1&punctuate=true"
    "&interim_results=true&endpointing=300&smart_format=true"
)
MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
SAMPLE_RATE = 16000
BYTES_PER_SECOND = SAMPLE_RATE * 2
IDLE_CLOSE_REASON = (
    "Deepgram did not receive audio data or a text message within the timeout window."
)


class Recorder:
    """Appends one JSON object per line; flushed at once so tests can follow along."""

    def __init__(self, path: str | None) -> None:
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, event: str, **fields: Any) -> None:
        if self._file is None:
            return
        record = {"event": event, "t": time.monotonic(), **fields}
        self._file.write(json.dumps(record) + "\n")
        self._file.flush()


def result_message(transcript: str, is_final: bool, speech_final: bool, start: float,
                   duration: float, confidence: float) -> dict:
    """A "Results" message of the service's shape (metadata.request_id is set when sent)."""
    return {
        "type": "Results",
        "channel_index": [0, 1],
        "duration": round(duration, 3),
        "start": round(start, 3),
        "is_final": is_final,
        "speech_final": speech_final,
        "channel": {
            "alternatives": [
                {"transcript": transcript, "confidence": round(confidence, 4), "words": []}
            ]
        },
        "metadata": {"model_info": {"name": "general", "version": "stand-in", "arch": "nova-3"}},
        "from_finalize": False,
    }


def jsgf_from_phrases(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        phrases = [" ".join(line.lower().split()) for line in f if line.strip()]
    return "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = " + " | ".join(phrases) + ";\n"


class Recognizer:
    """pocketsphinx over one connection's audio: interim hypotheses while speech goes on, a
    final one at the end of each utterance and when the stream is closed."""

    def __init__(self, grammar: str | None, interim_every: float, final_every: float) -> None:
        from pocketsphinx import Decoder  # loaded only when audio arrives

        config = Decoder.default_config()
        config.set_string("-hmm", os.path.join(MODEL_DIR, "en-us"))
        config.set_string("-lm", os.path.join(MODEL_DIR, "en-us.lm.bin"))
        config.set_string("-dict", os.path.join(MODEL_DIR, "cmudict-en-us.dict"))
        config.set_string("-logfn", os.devnull)
        self._decoder = Decoder(config)
        if grammar is not None:
            self._decoder.set_jsgf_string("phrases", grammar)
            self._decoder.set_search("phrases")
        self._interim_bytes = int(interim_every * BYTES_PER_SECOND) // 2 * 2
        self._final_bytes = int(final_every * BYTES_PER_SECOND) // 2 * 2
        self._received = 0  # bytes of audio so far
        self._segment_start = 0  # where the audio of the next result begins
        self._since_interim = 0
        self._since_final = 0  # bytes of speech since the last final result
        self._committed = 0  # words of the current utterance already sent as final
        self._last_interim = ""
        self._in_speech = False
        self._pending = b""  # an odd trailing byte waits for its partner
        self._decoder.start_utt()

    @staticmethod
    def _dither(pcm: bytes) -> bytes:
        # Exact digital silence throws the acoustic model off; real microphones never deliver it.
        # The noise is about -61 dBFS, a quiet microphone's floor: with less, the decoder's
        # normalisation drifts during a few seconds of silence and misses the first utterance.
        samples = array.array("h")
        samples.frombytes(pcm)
        if sys.byteorder != "little":
            samples.byteswap()
        noise = random.randint
        for i, s in enumerate(samples):
            samples[i] = max(-32768, min(32767, s + noise(-30, 30)))
        if sys.byteorder != "little":
            samples.byteswap()
        return samples.tobytes()

    def _result(self, transcript: str, is_final: bool, speech_final: bool, prob: int) -> dict:
        start = self._segment_start / BYTES_PER_SECOND
        duration = (self._received - self._segment_start) / BYTES_PER_SECOND
        confidence = min(1.0, max(0.0, self._decoder.get_logmath().exp(prob)))
        return result_message(transcript, is_final, speech_final, start, duration, confidence)

    def _words(self) -> tuple[list[str], int]:
        hyp = self._decoder.hyp()
        return (hyp.hypstr.split(), hyp.prob) if hyp is not None else ([], 0)

    def _final(self, words: list[str], speech_final: bool, prob: int) -> list[dict]:
        # A final result is definitive for its stretch of audio; the next results cover only
        # the audio after it.
        out = [self._result(" ".join(words), True, speech_final, prob)] if words else []
        self._segment_start = self._received
        self._last_interim = ""
        self._since_interim = 0
        self._since_final = 0
        return out

    def _finish_utterance(self, speech_final: bool) -> list[dict]:
        self._decoder.end_utt()
        words, prob = self._words()
        # The rest of the utterance; should the decoder have shortened its hypothesis since the
        # last final, its last word still ends the utterance.
        rest = words[self._committed:]
        if self._committed and not rest:
            rest = words[-1:]
        self._committed = 0
        return self._final(rest, speech_final, prob)

    def _finish_stretch(self) -> list[dict]:
        # Long speech is finalised in stretches, as the service does; the last word may still
        # change, so it stays open.
        words, prob = self._words()
        if len(words) - self._committed < 2:
            return []
        stretch = words[self._committed:-1]
        self._committed = len(words) - 1
        return self._final(stretch, False, prob)

    def feed(self, pcm: bytes) -> list[dict]:
        pcm = self._pending + pcm
        if len(pcm) % 2:
            self._pending, pcm = pcm[-1:], pcm[:-1]
        else:
            self._pending = b""
        self._decoder.process_raw(self._dither(pcm), False, False)
        self._received += len(pcm)
        self._since_interim += len(pcm)
        out: list[dict] = []
        in_speech = self._decoder.get_in_speech()
        if in_speech:
            self._since_final += len(pcm)
        if self._in_speech and not in_speech:
            out += self._finish_utterance(speech_final=True)
            self._decoder.start_utt()
        elif in_speech:
            if self._final_bytes and self._since_final >= self._final_bytes:
                out += self._finish_stretch()
            if not out and self._since_interim >= self._interim_bytes:
                self._since_interim = 0
                words, prob = self._words()
                text = " ".join(words[self._committed:])
                if text and text != self._last_interim:
                    self._last_interim = text
                    out.append(self._result(text, False, False, prob))
        self._in_speech = in_speech
        return out

    def flush(self) -> list[dict]:
        return self._finish_utterance(speech_final=False)


class Connection:
    """One open WebSocket connection and its single writer: every message to the client goes
    through send(), one write pending at a time, so scripted results and the connection's own
    messages never interleave out of order."""

    def __init__(self, number: int, ws: WebSocketServerProtocol) -> None:
        self.number = number
        self.ws = ws
        self.request_id = str(uuid.uuid4())
        self.opened = asyncio.get_running_loop().time()
        self.segment_start = 0.0  # s of the stream where the next scripted result begins
        self._lock = asyncio.Lock()

    async def send(self, message: str | Callable[[], str]) -> None:
        """Sends a text frame; a callable is asked for the text once it is this message's turn."""
        async with self._lock:
            await self.ws.send(message() if callable(message) else message)


SCRIPT_FIELDS = {"stream": str, "at": (int, float), "text": str, "is_final": bool,
                 "speech_final": bool}
STREAMS = ("system", "mic")
SCRIPTED_CONFIDENCE = 0.98


class ScriptError(ValueError):
    pass


@dataclass
class ScriptLine:
    stream: str
    at: float
    text: str
    is_final: bool
    speech_final: bool


def _script_line(text: str) -> ScriptLine:
    try:
        value = json.loads(text)
    except ValueError as error:
        raise ScriptError(f"not JSON ({error})") from None
    if not isinstance(value, dict):
        raise ScriptError("not a JSON object")
    for name in value:
        if name not in SCRIPT_FIELDS:
            raise ScriptError(f"unknown field {name!r}")
    for name, kind in SCRIPT_FIELDS.items():
        if name not in value:
            raise ScriptError(f"{name} is missing")
        if not isinstance(value[name], kind) or (kind is not bool and isinstance(value[name], bool)):
            raise ScriptError(f"{name} has the wrong type")
    if value["stream"] not in STREAMS:
        raise ScriptError(f"stream must be \"system\" or \"mic\", not {value['stream']!r}")
    if not math.isfinite(value["at"]) or value["at"] < 0:
        raise ScriptError("at must be a finite number of seconds, 0 or more")
    if value["speech_final"] and not value["is_final"]:
        raise ScriptError("speech_final is only sent with is_final")
    return ScriptLine(value["stream"], float(value["at"]), value["text"], value["is_final"],
                      value["speech_final"])


def read_script(path: str) -> list[ScriptLine]:
    """The results of a conversation file in the order they are due (lines of the same offset
    in file order); ScriptError names the first invalid line."""
    try:
        with open(path, encoding="utf-8") as f:
            numbered = list(enumerate(f, 1))
    except (OSError, UnicodeDecodeError) as error:
        raise ScriptError(f"{path}: cannot read it ({error})") from None
    lines = []
    for number, text in numbered:
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        try:
            lines.append(_script_line(text))
        except ScriptError as error:
            raise ScriptError(f"{path}:{number}: {error}") from None
    if not lines:
        raise ScriptError(f"{path}: holds no results")
    return sorted(lines, key=lambda line: line.at)


class Plays:
    """Conversation files played as results onto open connections (control commands "play"
    and "stop-play"). Each stream of a play is its own task, so one slow connection does not
    hold back the other; several plays may run at once."""

    def __init__(self, record: Recorder, connections: dict[int, Connection]) -> None:
        self.record = record
        self.connections = connections
        self.running: dict[int, asyncio.Task] = {}
        self.count = 0

    def start(self, words: list[str]) -> None:
        """play FILE [system=CONN] [mic=CONN]: scheduled when this returns, which is time zero."""
        if len(words) < 2:
            raise ValueError("play needs a conversation file")
        mapping: dict[str, int] = {}
        for word in words[2:]:
            stream, _, number = word.partition("=")
            if stream not in STREAMS or stream in mapping or not number.isdigit():
                raise ValueError(f"unknown argument {word!r} (system=CONN or mic=CONN)")
            if int(number) not in self.connections:
                raise ValueError(f"no open connection {number}")
            mapping[stream] = int(number)
        if not mapping:
            raise ValueError("play maps no stream (system=CONN and/or mic=CONN)")
        lines = read_script(words[1])
        self.count += 1
        number = self.count
        start = asyncio.get_running_loop().time()
        self.running[number] = asyncio.ensure_future(
            self._play(number, words[1], lines, mapping, start))

    def stop(self) -> None:
        for task in self.running.values():
            task.cancel()

    async def _play(self, number: int, path: str, lines: list[ScriptLine],
                    mapping: dict[str, int], start: float) -> None:
        counts = {"sent": 0, "skipped": 0}
        stopped = False
        try:
            await asyncio.gather(*(
                self._stream(number, [line for line in lines if line.stream == stream],
                             mapping.get(stream), start, counts)
                for stream in STREAMS))
        except asyncio.CancelledError:
            stopped = True
        finally:
            self.running.pop(number, None)
            self.record.write("script-end", play=number, file=path, lines=len(lines),
                              sent=counts["sent"], skipped=counts["skipped"], stopped=stopped)

    async def _stream(self, play: int, lines: list[ScriptLine], conn: int | None, start: float,
                      counts: dict[str, int]) -> None:
        loop = asyncio.get_running_loop()
        for line in lines:
            delay = start + line.at - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            connection = self.connections.get(conn) if conn is not None else None
            if connection is not None:
                # A stop while the message is being written lets the write finish first.
                send = asyncio.ensure_future(self._send(connection, line, start))
                try:
                    self._sent(play, conn, line, await asyncio.shield(send), counts)
                    continue
                except asyncio.CancelledError:
                    with contextlib.suppress(ConnectionClosed):
                        self._sent(play, conn, line, await send, counts)
                    raise
                except ConnectionClosed:
                    connection = None
            why = "no connection for the stream" if conn is None else "connection gone"
            counts["skipped"] += 1
            self.record.write("script-skip", play=play, conn=conn, stream=line.stream,
                              at=line.at, transcript=line.text, why=why)

    def _sent(self, play: int, conn: int | None, line: ScriptLine, late_ms: float,
              counts: dict[str, int]) -> None:
        counts["sent"] += 1
        self.record.write("script-result", play=play, conn=conn, stream=line.stream, at=line.at,
                          transcript=line.text, is_final=line.is_final,
                          speech_final=line.speech_final, late_ms=late_ms)

    @staticmethod
    async def _send(connection: Connection, line: ScriptLine, start: float) -> float:
        """Sends the line's result; how late it went out against its offset, ms."""
        late = 0.0

        def message() -> str:
            nonlocal late
            now = asyncio.get_running_loop().time()
            late = (now - start - line.at) * 1000
            position = now - connection.opened
            segment = min(connection.segment_start, position)
            result = result_message(line.text, line.is_final, line.speech_final, segment,
                                    position - segment, SCRIPTED_CONFIDENCE)
            if line.is_final:  # the next result covers the audio after this one
                connection.segment_start = position
            result["metadata"]["request_id"] = connection.request_id
            return json.dumps(result)

        await connection.send(message)
        return round(late, 1)


class Faults:
    """Faults switched on at run time through the control socket (--control), each for one
    connection or for the next upgrades, so one test can walk a client through several of them.

    One command a line, answered with "ok" or "error: ..." once it has taken effect:
      close [CONN]             close CONN (default: the newest open connection) with code 1011
      reset [CONN]             drop CONN's TCP connection with a reset (RST), no close frame
      stall [CONN]             stop reading CONN: the receive window closes, pings go unanswered
      silent-handshake [N]     the next N upgrades (default 1) get no answer until released
      release-handshakes       the upgrades held by silent-handshake are answered now (503)
      refuse N [STATUS]        the next N upgrades are refused with STATUS (default 401)
    """

    SILENT_LIMIT = 120.0  # a silent upgrade is dropped after this, or at shutdown

    def __init__(self, record: Recorder) -> None:
        self.record = record
        self.open: dict[int, Connection] = {}
        self.stalled: set[int] = set()
        self.silent_upgrades = 0
        self.refusals = 0
        self.refusal_status = 401
        self.held = 0  # upgrades held by silent-handshake right now
        self.release_held = asyncio.Event()  # set (and replaced) to answer the held upgrades

    async def upgrade_fault(self) -> int | None:
        """The refusal status for this upgrade, if any; a silent upgrade waits first."""
        if self.silent_upgrades > 0:
            self.silent_upgrades -= 1
            self.record.write("fault", kind="silent-handshake")
            self.held += 1
            try:
                await asyncio.wait_for(self.release_held.wait(), self.SILENT_LIMIT)
            except asyncio.TimeoutError:
                pass
            finally:
                self.held -= 1
            return 503
        if self.refusals > 0:
            self.refusals -= 1
            self.record.write("fault", kind="refuse", status=self.refusal_status)
            return self.refusal_status
        return None

    def release(self) -> None:
        """At shutdown: silent upgrades end and stalled connections are dropped."""
        self.release_held.set()
        for conn in self.stalled & self.open.keys():
            self.open[conn].ws.transport.abort()

    def _target(self, words: list[str]) -> tuple[int, WebSocketServerProtocol]:
        conn = int(words[1]) if len(words) > 1 else max(self.open, default=0)
        if conn not in self.open:
            raise ValueError(f"no open connection {conn}")
        return conn, self.open[conn].ws

    def apply(self, line: str) -> None:
        words = line.split()
        command = words[0] if words else ""
        if command == "close":
            conn, ws = self._target(words)
            self.record.write("fault", kind="close", conn=conn)
            asyncio.ensure_future(ws.close(1011, "stand-in fault: close"))
        elif command == "reset":
            conn, ws = self._target(words)
            self.record.write("fault", kind="reset", conn=conn)
            raw = ws.transport.get_extra_info("socket")
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
        elif command == "stall":
            conn, ws = self._target(words)
            self.record.write("fault", kind="stall", conn=conn)
            self.stalled.add(conn)
            ws.transport.pause_reading()
            # The connection's own flow control would start reading again once its buffer
            # drains: from now on nothing may.
            ws.transport.resume_reading = lambda: None
            raw = ws.transport.get_extra_info("socket")
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        elif command == "silent-handshake":
            self.silent_upgrades = int(words[1]) if len(words) > 1 else 1
        elif command == "release-handshakes":
            self.record.write("fault", kind="release-handshakes", held=self.held)
            self.release_held.set()
            self.release_held = asyncio.Event()  # later silent upgrades are held again
        elif command == "refuse":
            self.refusals = int(words[1])
            self.refusal_status = int(words[2]) if len(words) > 2 else 401
        else:
            raise ValueError(f"unknown command {line!r}")

class StandIn:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.record = Recorder(args.record)
        self.grammar = jsgf_from_phrases(args.grammar) if args.grammar else None
        self.inject: list[str] = []
        if args.inject:
            with open(args.inject, encoding="utf-8") as f:
                self.inject = [line.rstrip("\n") for line in f if line.strip()]
        self.next_id = 0
        self.faults = Faults(self.record)
        self.plays = Plays(self.record, self.faults.open)

    async def serve_control(self, reader: asyncio.StreamReader,
                            writer: asyncio.StreamWriter) -> None:
        """The control socket (--control): one command a line, answered "ok" once it has taken
        effect or "error: ..."; "play" and "stop-play" drive conversation files, the other
        commands are faults."""
        while line := await reader.readline():
            words = line.decode().split()
            try:
                if words[:1] == ["play"]:
                    self.plays.start(words)
                elif words == ["stop-play"]:
                    self.plays.stop()
                else:
                    self.faults.apply(" ".join(words))
                writer.write(b"ok\n")
            except (ValueError, IndexError, OSError) as error:
                writer.write(f"error: {error}\n".encode())
            await writer.drain()
        writer.close()

    # The upgrade request is checked before any WebSocket traffic, as the real service does.
    async def check_request(self, path: str, headers: websockets.Headers):
        target_path, _, query = path.partition("?")
        names = [name for name, _ in headers.raw_items()]
        shown = []
        auth = headers.get_all("Authorization")
        key_refusal = self.key_refusal(auth)
        auth_ok = key_refusal is None
        for name, value in headers.raw_items():
            if name.lower() == "authorization":
                value = "Token <accepted key>" if auth_ok else "<refused credential>"
            shown.append([name, value])
        status = 101
        if fault := await self.faults.upgrade_fault():
            status = fault
        elif target_path != EXPECTED_PATH:
            status = 404
        elif query != EXPECTED_QUERY:
            status = 400
        elif not auth_ok or self.args.refuse_upgrade:
            status = 401
        self.record.write("handshake", path=target_path, query=query, headers=shown,
                          header_names=names, status=status, key_refusal=key_refusal)
        if status == 101:
            return None
        body = json.dumps({
            "err_code": {401: "INVALID_AUTH", 400: "Bad Request",
                         404: "NOT_FOUND"}.get(status, "UNAVAILABLE"),
            "err_msg": {401: "Invalid credentials.", 400: "Invalid query string.",
                        404: "Not found."}.get(status, "Service unavailable."),
            "request_id": str(uuid.uuid4()),
        }).encode()
        return http.HTTPStatus(status), [("Content-Type", "application/json")], body

    def key_refusal(self, auth: list[str]) -> str | None:
        """None for one "Token" credential that is the fixed key or a genuine temporary key that
        has not expired; otherwise why it is refused."""
        if len(auth) != 1 or not auth[0].startswith("Token "):
            return "missing"
        key = auth[0][len("Token "):]
        if self.args.api_key is not None and key == self.args.api_key:
            return None
        return recognition_keys.check(self.args.key_secret, key)

    async def serve_connection(self, ws: WebSocketServerProtocol, path: str) -> None:
        self.next_id += 1
        conn = self.next_id
        connection = Connection(conn, ws)
        self.record.write("open", conn=conn)
        self.faults.open[conn] = connection
        recognizer: Recognizer | None = None
        frames = 0
        audio_bytes = 0
        digest = hashlib.sha256()
        try:
            for text in self.inject:
                await connection.send(text)
            while True:
                try:
                    message = await asyncio.wait_for(ws.recv(), timeout=self.args.idle_timeout)
                except asyncio.TimeoutError:
                    if conn in self.faults.stalled:
                        continue  # a stalled connection stays silent, it is not closed
                    self.record.write("idle-close", conn=conn)
                    await ws.close(1011, IDLE_CLOSE_REASON)
                    return
                frames += 1
                results: list[dict] = []
                if isinstance(message, bytes):
                    self.record.write("frame", conn=conn, type="binary", length=len(message),
                                      head=message[:16].hex())
                    audio_bytes += len(message)
                    digest.update(message)
                    if not self.args.no_recognize:
                        if recognizer is None:
                            # Loading the model takes a while: the other connections go on.
                            recognizer = await asyncio.to_thread(
                                Recognizer, self.grammar, self.args.interim_every,
                                self.args.final_every)
                        results = recognizer.feed(message)
                else:
                    self.record.write("frame", conn=conn, type="text", text=message)
                    kind = None
                    try:
                        kind = json.loads(message).get("type")
                    except (ValueError, AttributeError):
                        pass
                    if kind == "CloseStream":
                        if recognizer is not None:
                            results = recognizer.flush()
                        for result in results:
                            await self.send_result(connection, result)
                        await connection.send(json.dumps({
                            "type": "Metadata",
                            "transaction_key": "deprecated",
                            "request_id": connection.request_id,
                            "sha256": digest.hexdigest(),
                            "created": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                            "duration": audio_bytes / BYTES_PER_SECOND,
                            "channels": 1,
                        }))
                        self.record.write("close-stream", conn=conn)
                        await ws.close(1000)
                        return
                for result in results:
                    await self.send_result(connection, result)
                if self.args.drop_after and frames >= self.args.drop_after:
                    self.record.write("drop", conn=conn)
                    ws.transport.abort()
                    return
                if self.args.stall_after and frames >= self.args.stall_after:
                    self.record.write("stall", conn=conn)
                    ws.transport.pause_reading()
                    await asyncio.Event().wait()
        except ConnectionClosed as closed:
            self.record.write("closed", conn=conn, code=closed.code)
        finally:
            self.faults.open.pop(conn, None)
            self.record.write("gone", conn=conn, frames=frames)

    async def send_result(self, connection: Connection, result: dict) -> None:
        result["metadata"]["request_id"] = connection.request_id
        self.record.write("result", conn=connection.number, transcript=result["channel"][
            "alternatives"][0]["transcript"], is_final=result["is_final"],
            speech_final=result["speech_final"])
        await connection.send(json.dumps(result))


def make_protocol(record: Recorder):
    class RecordingProtocol(WebSocketServerProtocol):
        def connection_made(self, transport) -> None:  # type: ignore[override]
            record.write("tcp-accept")
            super().connection_made(transport)

    return RecordingProtocol


async def run(args: argparse.Namespace) -> None:
    standin = StandIn(args)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    async with websockets.serve(
        standin.serve_connection, args.host, args.port, ssl=context,
        process_request=standin.check_request, create_protocol=make_protocol(standin.record),
        ping_interval=None, max_size=2**24,
    ) as server:
        port = server.sockets[0].getsockname()[1]
        control = None
        if args.control:
            control = await asyncio.start_unix_server(standin.serve_control, args.control)
        if args.port_file:
            tmp = args.port_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(f"{port}\n")
            os.replace(tmp, args.port_file)
        print(f"recognition stand-in listening on wss://{args.host}:{port}{EXPECTED_PATH}",
              flush=True)
        await stop
        standin.plays.stop()
        standin.faults.release()
        if control is not None:
            control.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=8443, help="0 picks a free port")
    parser.add_argument("--port-file", help="write the listening port here once ready")
    parser.add_argument("--api-key", default=os.environ.get("TALVORA_RECOGNITION_KEY"),
                        help="a fixed key accepted besides the temporary ones "
                        "(default $TALVORA_RECOGNITION_KEY)")
    parser.add_argument("--key-secret", default=recognition_keys.secret_for(),
                        help="secret of the temporary keys the backend stand-in issues "
                        f"(default ${recognition_keys.SECRET_ENV} or the development secret)")
    parser.add_argument("--record", help="append every connection event and frame (JSONL)")
    parser.add_argument("--grammar", help="file of known phrases, one a line")
    parser.add_argument("--interim-every", type=float, default=0.5,
                        help="seconds of audio between interim results")
    parser.add_argument("--final-every", type=float, default=3.0,
                        help="seconds of continuous speech finalised as one stretch (0: whole "
                             "utterances only)")
    parser.add_argument("--idle-timeout", type=float, default=10.0,
                        help="close a connection after this many seconds without a message")
    parser.add_argument("--no-recognize", action="store_true", help="record audio only")
    parser.add_argument("--inject", help="text frames (one a line) sent after every handshake")
    parser.add_argument("--refuse-upgrade", action="store_true",
                        help="answer every upgrade with 401")
    parser.add_argument("--drop-after", type=int, default=0,
                        help="drop the TCP connection after N received frames")
    parser.add_argument("--stall-after", type=int, default=0,
                        help="stop reading after N received frames")
    parser.add_argument("--control", help="UNIX socket for switching faults at run time")
    args = parser.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("the stand-in listens on loopback only")
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
