"""Development stand-in for a model server that speaks the OpenAI-compatible Chat Completions
protocol: POST <base>/chat/completions, streamed as server-sent events (or one JSON completion
when "stream" is false).

It checks what a real peer checks: the Bearer key (when started with --key), the model name, the
JSON shape and the messages (roles, text and image_url content parts). The answer is
"Answer to: <the last user text's first line>" followed by a fixed line of non-ASCII text; a
request with "response_format": {"type": "json_object"} gets a question verdict as JSON instead.

The model name selects a behaviour, so a server configured with that model gets it:
  standin              tokens a few characters each, a usage chunk when asked, [DONE]
  standin-trickle      the same bytes written one at a time, CRLF line ends, comments and blank
                       keep-alive lines, a first delta with only the role
  standin-slow         nothing at all (not even headers) for `slow_seconds`, then as standin
  standin-stall        two tokens, then silence until the client goes
  standin-error        two tokens, then an error object in the stream
  standin-malformed    two tokens, then a line that is not JSON, then the rest
  standin-429          HTTP 429 with a Retry-After header and an error body
  standin-500          HTTP 500 with an error body
  standin-prose-json   a verdict wrapped in prose ("Sure: {...} Hope it helps")
  standin-no-json      text that holds no JSON object

/dev/ endpoints for tests: GET /dev/state → {"open_streams", "requests" (bodies received, newest
last), "sent" (time.monotonic() of each content token sent in the last stream)}; POST /dev/config
with any of {"token_count", "token_delay", "slow_seconds", "answer"} (answer: the whole text,
split into token_count tokens); POST /dev/reset.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import socket
import sys
import threading
import time
from typing import Any

from http.server import ThreadingHTTPServer
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import standin  # noqa: E402

MODES = ("", "-trickle", "-slow", "-stall", "-error", "-malformed", "-429", "-500",
         "-prose-json", "-no-json")
TAIL = "über 日本語 ✓ — done."
ROLES = ("system", "user", "assistant", "developer")


class State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        self.open_streams = 0
        self.requests: list[Any] = []
        self.sent: list[float] = []
        self.token_count = 0        # 0: tokens of about four characters
        self.token_delay = 0.005
        self.slow_seconds = 5.0
        self.answer: str | None = None


def text_of(content: Any) -> str:
    if isinstance(content, str):
        return content
    return "\n".join(part["text"] for part in content if part.get("type") == "text")


def check_messages(messages: Any) -> str | None:
    """Why the messages are not what the protocol allows; None when they are."""
    if not isinstance(messages, list) or not messages:
        return "'messages' must be a non-empty array"
    for message in messages:
        if not isinstance(message, dict) or message.get("role") not in ROLES:
            return "each message needs a role of " + ", ".join(ROLES)
        content = message.get("content")
        if isinstance(content, str):
            continue
        if not isinstance(content, list) or not content:
            return "'content' must be a string or a non-empty array of parts"
        for part in content:
            kind = part.get("type") if isinstance(part, dict) else None
            if kind == "text" and isinstance(part.get("text"), str):
                continue
            if kind == "image_url" and message["role"] == "user":
                url = (part.get("image_url") or {}).get("url")
                if isinstance(url, str) and (url.startswith("data:image/") or
                                             url.startswith("https://")):
                    continue
                return "an image_url part needs a data: or https: URL"
            return f"unknown content part {kind!r}"
    return None


def verdict(transcript: str) -> dict[str, Any]:
    """A question when the transcript's last sentence ends with '?'."""
    last = transcript.strip().replace("!", ".").split(".")[-1].strip()
    return {"isQuestion": last.endswith("?"), "question": last if last.endswith("?") else ""}


class Handler(standin.JsonHandler):
    routes = {
        ("GET", "/dev/state"): "dev_state",
        ("POST", "/dev/config"): "dev_config",
        ("POST", "/dev/reset"): "dev_reset",
    }
    server: "ModelsServer"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        if not self.server.quiet:
            print(f"[models-standin] {self.command} {urlsplit(self.path).path} {args[1:]}",
                  flush=True)

    def do_GET(self) -> None:  # noqa: N802
        self.dispatch()

    def do_POST(self) -> None:  # noqa: N802
        self.dispatch()

    def dispatch(self) -> None:
        name = self.routes.get((self.command, self.url_path))
        if name is None and self.command == "POST" and self.url_path.endswith(
                "/chat/completions"):
            name = "completions"
        if name is None:
            self.read_body()
            self.send_json(404, {"error": {"message": "Not found"}})
            return
        getattr(self, name)()

    # --- /dev/
    def dev_state(self) -> None:
        state = self.server.state
        with state.lock:
            self.send_json(200, {"open_streams": state.open_streams, "requests": state.requests,
                                 "sent": state.sent})

    def dev_config(self) -> None:
        state = self.server.state
        body = self.read_json()
        with state.lock:
            for key in ("token_count", "token_delay", "slow_seconds", "answer"):
                if key in body:
                    setattr(state, key, body[key])
        self.send_json(200, {})

    def dev_reset(self) -> None:
        with self.server.state.lock:
            self.server.state.reset()
        self.send_json(200, {})

    # --- the protocol
    def refuse(self, status: int, message: str, kind: str, code: str | None = None,
               extra: dict[str, str] | None = None) -> None:
        self.send_json(status, {"error": {"message": message, "type": kind, "code": code}},
                       extra)

    def completions(self) -> None:
        state = self.server.state
        key = self.server.key
        if key is not None and self.headers.get("Authorization") != f"Bearer {key}":
            self.read_body()
            self.refuse(401, "Incorrect API key provided.", "invalid_request_error",
                        "invalid_api_key")
            return
        if self.content_type != "application/json":
            self.read_body()
            self.refuse(400, "Content-Type must be application/json", "invalid_request_error")
            return
        try:
            body = self.read_json()
        except ValueError:
            self.refuse(400, "We could not parse the JSON body of your request.",
                        "invalid_request_error")
            return
        with state.lock:
            state.requests.append(body)
        if not isinstance(body, dict):
            self.refuse(400, "The body must be a JSON object", "invalid_request_error")
            return
        model = body.get("model")
        mode = model[len("standin"):] if isinstance(model, str) and model.startswith(
            "standin") else None
        if mode not in MODES:
            self.refuse(404, f"The model `{model}` does not exist.", "invalid_request_error",
                        "model_not_found")
            return
        problem = check_messages(body.get("messages"))
        if problem is None and not isinstance(body.get("stream", False), bool):
            problem = "'stream' must be a boolean"
        if problem is not None:
            self.refuse(400, problem, "invalid_request_error")
            return
        if mode == "-429":
            self.refuse(429, "Rate limit reached for requests (upstream-only detail).",
                        "requests", "rate_limit_exceeded", {"Retry-After": "1"})
            return
        if mode == "-500":
            self.refuse(500, "The server had an error (upstream-only detail).", "server_error")
            return

        last_user = next(m for m in reversed(body["messages"]) if m["role"] == "user")
        if (body.get("response_format") or {}).get("type") == "json_object" or mode in (
                "-prose-json", "-no-json"):
            text = json.dumps(verdict(text_of(last_user["content"]).split("\n")[-1]))
            if mode == "-prose-json":
                text = "Sure, here is the verdict: " + text + " Hope it helps {not json}."
            elif mode == "-no-json":
                text = "I think it is a question, yes."
        else:
            with state.lock:
                answer = state.answer
            first = text_of(last_user["content"]).strip().split("\n")[0][:200]
            text = answer if answer is not None else f"Answer to: {first}\n{TAIL}"
        if not body.get("stream", False):
            self.send_json(200, {
                "id": "chatcmpl-standin", "object": "chat.completion", "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": text}}],
                "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}})
            return
        self.stream(body, mode, text)

    def tokens(self, text: str) -> list[str]:
        with self.server.state.lock:
            count = self.server.state.token_count
        if count <= 0:
            return [text[i:i + 4] for i in range(0, len(text), 4)]
        size = max(1, -(-len(text) // count))
        return [text[i:i + size] for i in range(0, len(text), size)]

    def client_gone(self, wait: float) -> bool:
        """Waits up to `wait` s; True when the client has closed its end meanwhile."""
        readable, _, _ = select.select([self.connection], [], [], wait)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def stream(self, body: dict[str, Any], mode: str, text: str) -> None:
        state = self.server.state
        with state.lock:
            state.open_streams += 1
            state.sent = []
            delay = state.token_delay
            slow = state.slow_seconds
        try:
            if mode == "-slow":
                deadline = time.monotonic() + slow
                while time.monotonic() < deadline:
                    if self.client_gone(0.05):
                        return
            end = b"\r\n" if mode == "-trickle" else b"\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

            def send(payload: bytes) -> None:
                if mode == "-trickle":
                    for i in range(len(payload)):
                        self.wfile.write(b"1\r\n" + payload[i:i + 1] + b"\r\n")
                        self.wfile.flush()
                else:
                    self.wfile.write(f"{len(payload):x}\r\n".encode() + payload + b"\r\n")
                    self.wfile.flush()

            def event(value: Any) -> None:
                data = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
                send(b"data: " + data.encode() + end + end)

            def chunk(delta: dict[str, Any], finish: str | None = None) -> dict[str, Any]:
                return {"id": "chatcmpl-standin", "object": "chat.completion.chunk",
                        "model": body["model"],
                        "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}

            if mode == "-trickle":
                send(b": keep-alive" + end + end)
            event(chunk({"role": "assistant", "content": ""}))
            if mode == "-trickle":
                send(end)
            for index, token in enumerate(self.tokens(text)):
                if index == 2 and mode == "-stall":
                    while not self.client_gone(0.05):
                        pass
                    return
                if index == 2 and mode == "-error":
                    event({"error": {"message": "The server had an error (upstream-only detail).",
                                     "type": "server_error", "code": "overloaded"}})
                    return
                if index == 2 and mode == "-malformed":
                    send(b"data: {\"choices\": [{\"delta\": {\"content\": \"lo" + end + end)
                if mode == "-trickle" and index == 1:
                    send(b": keep-alive" + end + end)
                with state.lock:
                    state.sent.append(time.monotonic())
                event(chunk({"content": token}))
                if delay:
                    if self.client_gone(delay):
                        return
            event(chunk({}, "stop"))
            if (body.get("stream_options") or {}).get("include_usage"):
                event({"id": "chatcmpl-standin", "object": "chat.completion.chunk",
                       "model": body["model"], "choices": [],
                       "usage": {"prompt_tokens": 42, "completion_tokens": 17,
                                 "total_tokens": 59}})
            event("[DONE]")
            self.wfile.write(b"0\r\n\r\n")  # the last chunk: zero length
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with state.lock:
                state.open_streams -= 1
            self.close_connection = True


class ModelsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    allowed_origins: tuple[str, ...] = ()  # a model server answers no browser

    def __init__(self, host: str, port: int, key: str | None = None, quiet: bool = False):
        self.state = State()
        self.key = key
        self.quiet = quiet
        super().__init__((host, port), Handler)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="OpenAI-compatible model server stand-in")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8790)
    parser.add_argument("--key", help="the API key requests must carry as a Bearer token")
    parser.add_argument("--port-file", help="write the bound port here once listening")
    parser.add_argument("--quiet", action="store_true", help="no line per request")
    args = parser.parse_args(argv)
    server = ModelsServer(args.host, args.port, args.key, args.quiet)
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="utf-8") as out:
            out.write(str(server.server_address[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"[models-standin] listening on http://{args.host}:{server.server_address[1]}",
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
