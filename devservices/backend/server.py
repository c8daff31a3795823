"""Backend stand-in: the eleven "/api/" endpoints the page calls.

Credentials: either "Authorization: Bearer <access token>" (HS256 JWT signed with the shared
signing secret; signature, exp, aud and issuer checked) or "x-session-token: <token>" as returned
by /api/session-start. A missing, malformed, expired or foreign credential answers 401.
POST bodies must be JSON ("Content-Type: application/json"), else 415.

Development hooks (loopback only, like everything here):
  GET  /dev/state                     users, sessions, stored messages and the bodies of the
                                      interview requests (detect, answer, screen) as JSON
  POST /dev/users  {"email", "balance"?, "last_free_session_end"?}   set account figures
  POST /dev/sessions/end {"session_id"} end a session from the server side

Run: /usr/bin/python3 devservices/backend/server.py --port 8787 [--secret S]
     [--auth-url http://127.0.0.1:8789] [--initial-credits 10] [--deepgram-key KEY]
     [--stream-delay 0.01] [--first-byte-delay 0.3]
"""

from __future__ import annotations

import argparse
import functools
import os
import re
import secrets
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Callable
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import jwt  # noqa: E402

import interview  # noqa: E402
import standin  # noqa: E402

FREE_SESSION_SECONDS = 600
FREE_COOLDOWN_SECONDS = 900
FULL_BLOCK_SECONDS = 1800
FULL_CAP_SECONDS = 14_400
OUT_OF_CREDIT_GRACE = 120
END_REASONS = ("user_ended", "server_ended")
ROLES = ("interviewer", "ai_response")


def iso(ts: float | None) -> str | None:
    if ts is None:
        return None
    return datetime.fromtimestamp(ts, timezone.utc).isoformat().replace("+00:00", "Z")


def parse_iso(text: str) -> float:
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


@dataclass
class User:
    id: str
    email: str
    balance: int | float
    last_free_session_end: float | None = None
    resumes: list[dict[str, str]] = field(default_factory=list)
    credits_requests: int = 0


@dataclass
class Session:
    id: str
    user: User
    mode: str
    token: str
    started: float
    paid_until: float
    hard_end: float
    company: str
    client_instance_id: str
    app_version: str
    deepgram_key: str
    deepgram_expires: float
    ended: float | None = None
    end_reason: str | None = None
    messages: list[dict[str, Any]] = field(default_factory=list)
    key_refreshes: list[float] = field(default_factory=list)
    heartbeats: int = 0


@dataclass
class Identity:
    user: User
    session: Session | None  # set when the request carried a session token


Endpoint = Callable[[Any, Identity, dict[str, Any]], None]


def posted(allow_ended_session: bool = False) -> Callable[[Endpoint], Callable[[Any], None]]:
    """An endpoint that takes credentials and a JSON object: the method gets (who, body); the
    request is answered 401/415/400 before it runs when either is missing."""

    def wrap(method: Endpoint) -> Callable[[Any], None]:
        @functools.wraps(method)
        def endpoint(handler: "BackendHandler") -> None:
            got = handler.post_prelude(allow_ended_session)
            if got is not None:
                method(handler, *got)

        return endpoint

    return wrap


class BackendHandler(standin.JsonHandler):
    server: "BackendServer"
    log_tag = "[backend-standin]"
    routes = {
        ("GET", "/api/credits"): "credits",
        ("POST", "/api/scrape-job"): "scrape_job",
        ("POST", "/api/parse-resume"): "parse_resume",
        ("POST", "/api/session-start"): "session_start",
        ("POST", "/api/session-heartbeat"): "session_heartbeat",
        ("POST", "/api/refresh-deepgram-key"): "refresh_deepgram_key",
        ("POST", "/api/store-messages"): "store_messages",
        ("POST", "/api/session-end"): "session_end",
        ("POST", "/api/detect-question"): "detect_question",
        ("POST", "/api/generate-response"): "generate_response",
        ("POST", "/api/analyze-screen"): "analyze_screen",
        ("GET", "/dev/state"): "dev_state",
        ("POST", "/dev/users"): "dev_users",
        ("POST", "/dev/sessions/end"): "dev_end_session",
    }

    # --- helpers
    def error(self, status: int, message: str) -> None:
        self.send_json(status, {"error": {"message": message}})

    def identify(self, allow_ended_session: bool = False) -> Identity | None:
        """The caller's identity, or None after answering 401."""
        srv = self.server
        session_token = self.headers.get("x-session-token")
        if session_token:
            session = srv.session_by_token(session_token)
            if session is None or (session.ended is not None and not allow_ended_session):
                self.error(401, "Invalid or expired session token")
                return None
            return Identity(session.user, session)
        auth = self.headers.get("Authorization") or ""
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            self.error(401, "Missing credentials")
            return None
        try:
            claims = standin.verify_access_token(srv.secret, token.strip(), srv.issuer)
        except jwt.ExpiredSignatureError:
            self.error(401, "Token expired")
            return None
        except jwt.InvalidTokenError:
            self.error(401, "Invalid token")
            return None
        return Identity(srv.user_for(str(claims["sub"]), str(claims.get("email") or "")), None)

    def json_body(self) -> dict[str, Any] | None:
        """The request's JSON object, or None after answering 415/400."""
        if self.content_type != "application/json":
            self.read_body()
            self.error(415, "Content-Type must be application/json")
            return None
        try:
            body = self.read_json()
        except (ValueError, UnicodeDecodeError):
            self.error(400, "Malformed JSON body")
            return None
        if not isinstance(body, dict):
            self.error(400, "JSON body must be an object")
            return None
        return body

    def post_prelude(self, allow_ended_session: bool = False) -> tuple[Identity, dict[str, Any]] | None:
        # Credentials first (like a real gateway), then the body.
        who = self.identify(allow_ended_session)
        if who is None:
            self.read_body()
            return None
        body = self.json_body()
        if body is None:
            return None
        return who, body

    def session_of(self, who: Identity, session_id: Any = None) -> Session | None:
        """The session a request concerns: the token's session, else the named or latest one."""
        if who.session is not None:
            return who.session
        return self.server.session_for_user(who.user, session_id)

    def own_session(self, who: Identity, session_id: str) -> Session:
        """The caller's session of that id; refuses 403 when it is not the caller's."""
        session = self.session_of(who, session_id)
        if session is None or session.id != session_id:
            raise standin.Refused(403, "Session does not belong to the caller")
        return session

    def stream(self, text: str) -> None:
        data = text.encode("utf-8")
        size = self.server.stream_chunk
        time.sleep(self.server.first_byte_delay)  # an answer takes a moment to start
        self.send_streamed_text([data[i:i + size] for i in range(0, len(data), size)],
                                self.server.stream_delay)

    # --- endpoints
    def credits(self) -> None:
        who = self.identify()
        if who is None:
            return
        with self.server.lock:
            user = who.user
            user.credits_requests += 1
            self.send_json(200, {"balance": user.balance,
                                 "last_free_session_end": iso(user.last_free_session_end)})

    @posted()
    def scrape_job(self, _: Identity, body: dict[str, Any]) -> None:
        url = body.get("url")
        if not isinstance(url, str) or not url.strip():
            raise standin.Refused(400, "url is required")
        parts = urlsplit(url.strip())
        if parts.scheme not in ("http", "https") or not parts.hostname:
            self.send_json(200, {"error": "Please enter a valid job posting URL"})
            return
        host = parts.hostname.removeprefix("www.")
        company = host.split(".")[0].replace("-", " ").title() if host else ""
        self.send_json(200, {
            "company": company,
            "jobDescription": (f"Software Engineer at {company}. Build and run services in "
                               "Python and TypeScript; work with a small product team."),
        })

    @posted()
    def parse_resume(self, who: Identity, body: dict[str, Any]) -> None:
        name = body.get("file_name")
        if not isinstance(name, str) or not name:
            raise standin.Refused(400, "file_name is required")
        if "content" in body:
            content = body["content"]
            if not isinstance(content, str):
                raise standin.Refused(400, "content must be a string")
        else:
            data64, mime = body.get("file_base64"), body.get("mime_type")
            if not isinstance(data64, str) or not isinstance(mime, str):
                raise standin.Refused(400, "Either content or file_base64 and mime_type are required")
            raw = standin.decode_base64(data64, "file_base64 is not valid base64")
            if mime == "text/plain":
                content = raw.decode("utf-8", "replace")
            elif mime == "application/pdf":
                content = pdf_text(raw)
                if not content:
                    raise standin.Refused(422, "Could not extract text from PDF")
            else:
                raise standin.Refused(415, f"Unsupported file type: {mime}")
        if not content.strip():
            raise standin.Refused(422, "The resume is empty")
        with self.server.lock:
            who.user.resumes.append({"file_name": name, "content": content})
        self.send_json(200, {"content": content})

    @posted()
    def session_start(self, who: Identity, body: dict[str, Any]) -> None:
        if who.session is not None:
            raise standin.Refused(403, "A session token cannot start a session")
        strings = ("mode", "company", "job_description", "resume_content", "extra_instructions",
                   "language", "client_instance_id", "app_version")
        for key in strings:
            if not isinstance(body.get(key), str):
                raise standin.Refused(400, f"{key} is required")
        mode = body["mode"]
        if mode not in ("free", "full"):
            raise standin.Refused(400, "mode must be free or full")
        srv = self.server
        now = time.time()
        with srv.lock:
            user = who.user
            if mode == "free":
                last = user.last_free_session_end
                if last is not None and now - last < FREE_COOLDOWN_SECONDS:
                    raise standin.Refused(403, "Free session cooldown active")
                paid_until = hard_end = now + FREE_SESSION_SECONDS
            else:
                if user.balance < 1:
                    raise standin.Refused(402, "Not enough credits")
                user.balance -= 1
                paid_until, hard_end = now + FULL_BLOCK_SECONDS, now + FULL_CAP_SECONDS
            for other in srv.sessions.values():
                if other.user is user and other.ended is None:
                    other.ended, other.end_reason = now, "server_ended"
            session = Session(
                id=str(uuid.uuid4()), user=user, mode=mode, token=secrets.token_urlsafe(24),
                started=now, paid_until=paid_until, hard_end=hard_end, company=body["company"],
                client_instance_id=body["client_instance_id"], app_version=body["app_version"],
                deepgram_key=srv.new_deepgram_key(), deepgram_expires=now + srv.deepgram_ttl)
            srv.sessions[session.id] = session
            tone = {"style": "concise", "language": body["language"]}
        self.send_json(200, {
            "session_id": session.id,
            "deepgram_temp_key": session.deepgram_key,
            "deepgram_key_expires_at": iso(session.deepgram_expires),
            "hard_end_at": iso(session.hard_end),
            "paid_until": iso(session.paid_until),
            "session_token": session.token,
            "tone_profile": tone,
        })

    @posted(allow_ended_session=True)
    def session_heartbeat(self, who: Identity, _: dict[str, Any]) -> None:
        srv = self.server
        with srv.lock:
            session = self.session_of(who)
            if session is None:
                raise standin.Refused(404, "No active session")
            session.heartbeats += 1
            now = time.time()
            if session.ended is None:
                srv.bill(session, now)
            status = "ended" if session.ended is not None else "active"
            paid = iso(session.paid_until)
        self.send_json(200, {"status": status, "paid_until": paid})

    @posted()
    def refresh_deepgram_key(self, who: Identity, _: dict[str, Any]) -> None:
        srv = self.server
        with srv.lock:
            session = self.session_of(who)
            if session is None or session.ended is not None:
                raise standin.Refused(404, "No active session")
            now = time.time()
            session.key_refreshes = [t for t in session.key_refreshes if now - t < 60]
            if len(session.key_refreshes) >= srv.key_refresh_limit:
                raise standin.Refused(429, "Too many key refreshes")
            session.key_refreshes.append(now)
            session.deepgram_key = srv.new_deepgram_key()
            session.deepgram_expires = now + srv.deepgram_ttl
            key, expires = session.deepgram_key, iso(session.deepgram_expires)
        self.send_json(200, {"deepgram_temp_key": key, "deepgram_key_expires_at": expires})

    @posted()
    def store_messages(self, who: Identity, body: dict[str, Any]) -> None:
        session_id, messages = body.get("session_id"), body.get("messages")
        if not isinstance(session_id, str) or not isinstance(messages, list):
            raise standin.Refused(400, "session_id and messages are required")
        for msg in messages:
            if (not isinstance(msg, dict) or msg.get("role") not in ROLES
                    or not isinstance(msg.get("content"), str)):
                raise standin.Refused(400, "Each message needs a role and a content")
        with self.server.lock:
            self.own_session(who, session_id).messages.extend(messages)
        self.send_json(200, {"stored": len(messages)})

    @posted(allow_ended_session=True)
    def session_end(self, who: Identity, body: dict[str, Any]) -> None:
        session_id, reason = body.get("session_id"), body.get("end_reason")
        if not isinstance(session_id, str) or reason not in END_REASONS:
            raise standin.Refused(400, "session_id and a valid end_reason are required")
        with self.server.lock:
            session = self.own_session(who, session_id)
            if session.ended is None:
                session.ended, session.end_reason = time.time(), reason
                if session.mode == "free":
                    session.user.last_free_session_end = session.ended
        self.send_json(200, {"ok": True})

    def record_request(self, body: dict[str, Any]) -> None:
        with self.server.lock:
            self.server.interview_requests.append({"path": self.url_path, "body": body})

    @posted()
    def detect_question(self, _: Identity, body: dict[str, Any]) -> None:
        self.record_request(body)
        self.send_json(200, interview.detect_question(body))

    @posted()
    def generate_response(self, _: Identity, body: dict[str, Any]) -> None:
        self.record_request(body)
        self.stream(interview.answer(body))

    @posted()
    def analyze_screen(self, _: Identity, body: dict[str, Any]) -> None:
        self.record_request(body)
        self.stream(interview.analysis(body))

    # --- development hooks
    def dev_state(self) -> None:
        srv = self.server
        with srv.lock:
            users = [{"id": u.id, "email": u.email, "balance": u.balance,
                      "last_free_session_end": iso(u.last_free_session_end),
                      "resumes": len(u.resumes), "credits_requests": u.credits_requests}
                     for u in srv.users.values()]
            sessions = [{"id": s.id, "user_id": s.user.id, "mode": s.mode, "ended": s.ended is not None,
                         "end_reason": s.end_reason, "messages": list(s.messages),
                         "heartbeats": s.heartbeats, "client_instance_id": s.client_instance_id,
                         "app_version": s.app_version, "company": s.company}
                        for s in srv.sessions.values()]
            requests = list(srv.interview_requests)
        self.send_json(200, {"users": users, "sessions": sessions,
                             "interview_requests": requests})

    def dev_users(self) -> None:
        body = self.json_body()
        if body is None:
            return
        email = body.get("email")
        if not isinstance(email, str) or "@" not in email:
            raise standin.Refused(400, "email is required")
        srv = self.server
        with srv.lock:
            user = srv.user_for(standin.user_id_for(email), email)
            if "balance" in body:
                user.balance = body["balance"]
            if "last_free_session_end" in body:
                value = body["last_free_session_end"]
                user.last_free_session_end = parse_iso(value) if isinstance(value, str) else None
            result = {"id": user.id, "balance": user.balance,
                      "last_free_session_end": iso(user.last_free_session_end)}
        self.send_json(200, result)

    def dev_end_session(self) -> None:
        body = self.json_body()
        if body is None:
            return
        with self.server.lock:
            session = self.server.sessions.get(str(body.get("session_id")))
            if session is None:
                raise standin.Refused(404, "No such session")
            if session.ended is None:
                session.ended, session.end_reason = time.time(), "server_ended"
        self.send_json(200, {"ok": True})


def pdf_text(raw: bytes) -> str:
    """Text shown by the Tj/TJ operators of an uncompressed PDF (enough for development files)."""
    text = raw.decode("latin-1")
    pieces: list[str] = []
    for match in re.finditer(r"\((?P<s>(?:\\.|[^\\)])*)\)\s*Tj|\[(?P<a>[^\]]*)\]\s*TJ", text):
        if match.group("s") is not None:
            pieces.append(match.group("s"))
        else:
            pieces.append("".join(re.findall(r"\(((?:\\.|[^\\)])*)\)", match.group("a"))))
    unescaped = [re.sub(r"\\(.)", r"\1", p) for p in pieces]
    return "\n".join(p for p in unescaped if p.strip())


class BackendServer(standin.StandinServer):
    def __init__(self, host: str = "127.0.0.1", port: int = 0, secret: str | None = None,
                 auth_url: str = "http://127.0.0.1:8789", initial_credits: int = 10,
                 deepgram_key: str | None = None, deepgram_ttl: int = 600,
                 key_refresh_limit: int = 5, stream_chunk: int = 5, stream_delay: float = 0.01,
                 first_byte_delay: float = 0.3, quiet: bool = False, **kwargs: Any):
        handler = type("QuietBackendHandler", (BackendHandler,), {"quiet": quiet})
        super().__init__(host, port, handler, **kwargs)
        self.secret = standin.signing_secret(secret)
        self.issuer = standin.issuer_for(auth_url)
        self.initial_credits = initial_credits
        self.deepgram_key = deepgram_key
        self.deepgram_ttl = deepgram_ttl
        self.key_refresh_limit = key_refresh_limit
        self.stream_chunk = max(1, stream_chunk)
        self.stream_delay = stream_delay
        self.first_byte_delay = first_byte_delay
        self.interview_requests: list[dict[str, Any]] = []  # detect, answer and screen bodies
        self.users: dict[str, User] = {}
        self.sessions: dict[str, Session] = {}
        self.lock = threading.RLock()

    def user_for(self, user_id: str, email: str) -> User:
        with self.lock:
            user = self.users.get(user_id)
            if user is None:
                user = self.users[user_id] = User(user_id, email, self.initial_credits)
            return user

    def session_by_token(self, token: str) -> Session | None:
        with self.lock:
            for session in self.sessions.values():
                if secrets.compare_digest(session.token, token):
                    return session
        return None

    def session_for_user(self, user: User, session_id: Any = None) -> Session | None:
        with self.lock:
            if isinstance(session_id, str):
                session = self.sessions.get(session_id)
                return session if session is not None and session.user is user else None
            live = [s for s in self.sessions.values() if s.user is user and s.ended is None]
            return max(live, key=lambda s: s.started) if live else None

    def new_deepgram_key(self) -> str:
        return self.deepgram_key or "dg_tmp_" + secrets.token_hex(16)

    def bill(self, session: Session, now: float) -> None:
        """Advances a session's paid time; ends it past its limits."""
        if session.mode == "free":
            if now >= session.hard_end + 60:
                session.ended, session.end_reason = now, "server_ended"
                session.user.last_free_session_end = now
            return
        if now >= session.hard_end:
            session.ended, session.end_reason = now, "server_ended"
            return
        while now >= session.paid_until and session.user.balance >= 1:
            session.user.balance -= 1
            session.paid_until += FULL_BLOCK_SECONDS
        if now >= session.paid_until + OUT_OF_CREDIT_GRACE:
            session.ended, session.end_reason = now, "server_ended"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Talvora backend stand-in")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8787)
    parser.add_argument("--secret", help=f"JWT signing secret (or ${standin.SECRET_ENV})")
    parser.add_argument("--auth-url", default="http://127.0.0.1:8789",
                        help="URL of the authentication service (expected token issuer)")
    parser.add_argument("--initial-credits", type=int, default=10)
    parser.add_argument("--deepgram-key", help="temporary recognition key to hand out "
                        "(default: a random key per issue)")
    parser.add_argument("--deepgram-ttl", type=int, default=600)
    parser.add_argument("--stream-delay", type=float, default=0.01,
                        help="pause between streamed chunks, s")
    parser.add_argument("--first-byte-delay", type=float, default=0.3,
                        help="pause before a streamed answer starts, s")
    args = parser.parse_args(argv)
    server = BackendServer(args.host, args.port, args.secret, args.auth_url, args.initial_credits,
                           args.deepgram_key, args.deepgram_ttl, stream_delay=args.stream_delay,
                           first_byte_delay=args.first_byte_delay)
    standin.run_until_interrupted(server, "[backend-standin]")


if __name__ == "__main__":
    main()
