"""Backend stand-in: the eleven "/api/" endpoints the page calls.

Credentials: either "Authorization: Bearer <access token>" (HS256 JWT signed with the shared
signing secret; signature, exp, aud and issuer checked) or "x-session-token: <token>" as returned
by /api/session-start. A missing, malformed, expired or foreign credential answers 401.
POST bodies must be JSON ("Content-Type: application/json"), else 415.

Beyond the page's eleven endpoints: GET /api/sessions lists the caller's sessions and
POST /api/delete-resume {"resume_id"} deletes a résumé copy kept by /api/parse-resume.

Sessions: a session token stays valid for /api/store-messages for ten minutes after its session
ended (the final messages of a session the server ended are not lost); every other use of an
ended session's token answers 401. Recognition keys are temporary, signed with the recognition
secret the recognition stand-in is also given (devservices/common/recognition_keys.py), and
expire after --deepgram-ttl seconds; key refreshes are limited to 5 a minute (429 beyond).

Development hooks (loopback only, like everything here):
  GET  /dev/state                     users, sessions, stored messages, every POST under
                                      "requests" (path, body as JSON, session_token: whether it
                                      came with a session token, at: when it arrived, Unix
                                      seconds), and every streamed answer under
                                      "streams": path, question (of /api/generate-response),
                                      text, started, ended and outcome ("complete", "aborted"
                                      when the client went away first, null while streaming)
  POST /dev/users  {"email", "balance"?, "last_free_session_end"?}   set account figures
  POST /dev/sessions/end {"session_id"} end a session from the server side
  POST /dev/faults {"path", "mode": "5xx"|"stall"|"ended"|null, "status"?, "seconds"?, "times"?}
                                      the next "times" (default: every) POSTs to path answer
                                      with status (default 503), wait seconds (default 30)
                                      before being served, or first end the caller's session;
                                      mode null clears the path's fault
  GET  /dev/job-post                  a small job post, the fixture for /api/scrape-job

Run: /usr/bin/python3 devservices/backend/server.py --port 8787 [--secret S]
     [--auth-url http://127.0.0.1:8789] [--initial-credits 10] [--deepgram-key KEY]
     [--recognition-secret S] [--deepgram-ttl 600]
     [--stream-delay 0.01] [--first-byte-delay 0.3]
"""

from __future__ import annotations

import argparse
import functools
import html
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Callable
from html.parser import HTMLParser
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import jwt  # noqa: E402

import interview  # noqa: E402
import recognition_keys  # noqa: E402
import standin  # noqa: E402

FREE_SESSION_SECONDS = 600
FREE_COOLDOWN_SECONDS = 900
FULL_BLOCK_SECONDS = 1800
FULL_CAP_SECONDS = 14_400
OUT_OF_CREDIT_GRACE = 120
END_REASONS = ("user_ended", "server_ended")
STORE_AFTER_END_SECONDS = 600
FAULT_MODES = ("5xx", "stall", "ended")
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
    resumes: list[dict[str, Any]] = field(default_factory=list)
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
    key_refresh_count: int = 0
    heartbeats: int = 0
    start_body: dict[str, Any] = field(default_factory=dict)

    def summary(self) -> dict[str, Any]:
        """The item of the sessions list."""
        end = self.ended if self.ended is not None else time.time()
        return {"id": self.id, "company": self.company, "mode": self.mode,
                "started_at": iso(self.started), "ended_at": iso(self.ended),
                "duration_seconds": int(end - self.started),
                "ai_requests_count": sum(1 for m in self.messages if m.get("role") == "ai_response")}


@dataclass
class Fault:
    mode: str
    status: int = 503
    seconds: float = 30.0
    times: int | None = None  # None: until cleared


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
            if got is not None and handler.apply_fault(got[0]):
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
        ("GET", "/api/sessions"): "sessions_list",
        ("POST", "/api/delete-resume"): "delete_resume",
        ("POST", "/api/detect-question"): "detect_question",
        ("POST", "/api/generate-response"): "generate_response",
        ("POST", "/api/analyze-screen"): "analyze_screen",
        ("GET", "/dev/state"): "dev_state",
        ("POST", "/dev/users"): "dev_users",
        ("POST", "/dev/sessions/end"): "dev_end_session",
        ("POST", "/dev/faults"): "dev_faults",
        ("GET", "/dev/job-post"): "dev_job_post",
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
        with self.server.lock:
            self.server.requests.append({"path": self.url_path, "body": body,
                                         "session_token": who.session is not None,
                                         "at": time.time()})
        return who, body

    def apply_fault(self, who: Identity) -> bool:
        """Plays the fault switched on for this path; False when it answered the request."""
        srv = self.server
        with srv.lock:
            fault = srv.faults.get(self.url_path)
            if fault is None:
                return True
            if fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    del srv.faults[self.url_path]
            if fault.mode == "ended":
                session = self.session_of(who)
                if session is not None and session.ended is None:
                    srv.end(session, time.time(), "server_ended")
        if fault.mode == "5xx":
            self.error(fault.status, "Injected fault")
            return False
        if fault.mode == "stall":
            time.sleep(fault.seconds)
        return True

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

    def stream(self, text: str, question: str | None = None) -> None:
        """Streams `text` in chunks and records how it ended: "complete", or "aborted" when the
        client went away before the last chunk."""
        data = text.encode("utf-8")
        size = self.server.stream_chunk
        record = {"path": self.url_path, "question": question, "text": text,
                  "started": time.time(), "ended": None, "outcome": None}
        with self.server.lock:
            self.server.streams.append(record)
        try:
            time.sleep(self.server.first_byte_delay)  # an answer takes a moment to start
            self.send_streamed_text([data[i:i + size] for i in range(0, len(data), size)],
                                    self.server.stream_delay)
            outcome = "complete"
        except (BrokenPipeError, ConnectionResetError):
            outcome = "aborted"
            self.close_connection = True
        with self.server.lock:
            record.update(ended=time.time(), outcome=outcome)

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
        if not standin.is_loopback(parts.hostname):
            # Nothing but this machine is reachable from the development stand-ins.
            self.send_json(200, {"error": "Only job posts served on this machine (127.0.0.1) "
                                          "can be read by the development backend"})
            return
        try:
            with urllib.request.urlopen(url.strip(), timeout=5) as res:  # noqa: S310 (loopback)
                page = res.read(1_000_000).decode("utf-8", "replace")
        except (urllib.error.URLError, OSError, ValueError) as err:
            self.send_json(200, {"error": f"Could not read the job post: {err}"})
            return
        company, description = job_post_fields(page)
        if not company and not description:
            self.send_json(200, {"error": "No job posting found at that address"})
            return
        self.send_json(200, {"company": company, "jobDescription": description})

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
                if not content.strip():
                    raise standin.Refused(422, "Could not extract text from PDF")
            else:
                raise standin.Refused(415, f"Unsupported file type: {mime}")
        if not content.strip():
            raise standin.Refused(422, "The resume is empty")
        resume_id = body.get("resume_id")
        with self.server.lock:
            who.user.resumes.append({"file_name": name, "content": content,
                                     "resume_id": resume_id if isinstance(resume_id, str) else None})
        self.send_json(200, {"content": content})

    @posted()
    def delete_resume(self, who: Identity, body: dict[str, Any]) -> None:
        resume_id = body.get("resume_id")
        if not isinstance(resume_id, str) or not resume_id:
            raise standin.Refused(400, "resume_id is required")
        with self.server.lock:
            kept = [r for r in who.user.resumes if r.get("resume_id") != resume_id]
            deleted = len(who.user.resumes) - len(kept)
            who.user.resumes = kept
        if not deleted:
            raise standin.Refused(404, "No such resume")
        self.send_json(200, {"deleted": deleted})

    def sessions_list(self) -> None:
        who = self.identify()
        if who is None:
            return
        with self.server.lock:
            mine = [s for s in self.server.sessions.values() if s.user is who.user]
            items = [s.summary() for s in sorted(mine, key=lambda s: s.started, reverse=True)]
        self.send_json(200, {"sessions": items})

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
                    srv.end(other, now, "server_ended")
            session = Session(
                id=str(uuid.uuid4()), user=user, mode=mode, token=secrets.token_urlsafe(24),
                started=now, paid_until=paid_until, hard_end=hard_end, company=body["company"],
                client_instance_id=body["client_instance_id"], app_version=body["app_version"],
                deepgram_key="", deepgram_expires=now + srv.deepgram_ttl, start_body=dict(body))
            session.deepgram_key = srv.new_deepgram_key(session)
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
            session.key_refresh_count += 1
            session.deepgram_expires = now + srv.deepgram_ttl
            session.deepgram_key = srv.new_deepgram_key(session)
            key, expires = session.deepgram_key, iso(session.deepgram_expires)
        self.send_json(200, {"deepgram_temp_key": key, "deepgram_key_expires_at": expires})

    @posted(allow_ended_session=True)
    def store_messages(self, who: Identity, body: dict[str, Any]) -> None:
        session_id, messages = body.get("session_id"), body.get("messages")
        if not isinstance(session_id, str) or not isinstance(messages, list):
            raise standin.Refused(400, "session_id and messages are required")
        for msg in messages:
            if (not isinstance(msg, dict) or msg.get("role") not in ROLES
                    or not isinstance(msg.get("content"), str)):
                raise standin.Refused(400, "Each message needs a role and a content")
            if "id" in msg and (not isinstance(msg["id"], str) or len(msg["id"]) > 128):
                raise standin.Refused(400, "A message's id must be a string of at most 128 bytes")
        with self.server.lock:
            session = self.own_session(who, session_id)
            if session.ended is not None and time.time() - session.ended > STORE_AFTER_END_SECONDS:
                raise standin.Refused(401, "Invalid or expired session token")
            # A message whose id the session holds (its batch was stored although the app gave up
            # waiting, and came again from the app's kept copy) is stored once.
            held = {m["id"] for m in session.messages if "id" in m}
            fresh = []
            for msg in messages:
                if "id" in msg:
                    if msg["id"] in held:
                        continue
                    held.add(msg["id"])
                fresh.append(msg)
            session.messages.extend(fresh)
        self.send_json(200, {"stored": len(fresh)})

    @posted(allow_ended_session=True)
    def session_end(self, who: Identity, body: dict[str, Any]) -> None:
        session_id, reason = body.get("session_id"), body.get("end_reason")
        if not isinstance(session_id, str) or reason not in END_REASONS:
            raise standin.Refused(400, "session_id and a valid end_reason are required")
        with self.server.lock:
            session = self.own_session(who, session_id)
            if session.ended is None:
                self.server.end(session, time.time(), reason)
        self.send_json(200, {"ok": True})

    @posted()
    def detect_question(self, _: Identity, body: dict[str, Any]) -> None:
        self.send_json(200, interview.detect_question(body))

    @posted()
    def generate_response(self, _: Identity, body: dict[str, Any]) -> None:
        self.stream(interview.answer(body), body.get("transcription"))

    @posted()
    def analyze_screen(self, _: Identity, body: dict[str, Any]) -> None:
        self.stream(interview.analysis(body))

    # --- development hooks
    def dev_state(self) -> None:
        srv = self.server
        with srv.lock:
            users = [{"id": u.id, "email": u.email, "balance": u.balance,
                      "last_free_session_end": iso(u.last_free_session_end),
                      "resumes": [{"file_name": r["file_name"], "resume_id": r["resume_id"],
                                   "content": r["content"]} for r in u.resumes],
                      "credits_requests": u.credits_requests}
                     for u in srv.users.values()]
            sessions = [{"id": s.id, "user_id": s.user.id, "mode": s.mode, "ended": s.ended is not None,
                         "end_reason": s.end_reason, "messages": list(s.messages),
                         "heartbeats": s.heartbeats, "client_instance_id": s.client_instance_id,
                         "app_version": s.app_version, "company": s.company,
                         "start_body": s.start_body, "key_refreshes": s.key_refresh_count,
                         "started_at": iso(s.started), "ended_at": iso(s.ended)}
                        for s in srv.sessions.values()]
            posts = list(srv.requests)
            streams = [dict(record) for record in srv.streams]
        self.send_json(200, {"users": users, "sessions": sessions,
                             "requests": posts, "streams": streams})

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
                self.server.end(session, time.time(), "server_ended")
        self.send_json(200, {"ok": True})

    def dev_faults(self) -> None:
        body = self.json_body()
        if body is None:
            return
        path, mode = body.get("path"), body.get("mode")
        if not isinstance(path, str) or not path.startswith("/api/"):
            raise standin.Refused(400, "path must be an /api/ path")
        if mode is not None and mode not in FAULT_MODES:
            raise standin.Refused(400, f"mode must be one of {', '.join(FAULT_MODES)} or null")
        times = body.get("times")
        with self.server.lock:
            if mode is None:
                self.server.faults.pop(path, None)
            else:
                self.server.faults[path] = Fault(
                    mode, int(body.get("status", 503)), float(body.get("seconds", 30.0)),
                    int(times) if times is not None else None)
        self.send_json(200, {"ok": True})

    def dev_job_post(self) -> None:
        self.send_text(200, JOB_POST_FIXTURE, "text/html; charset=utf-8")


JOB_POST_FIXTURE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>Platform Engineer - Northwind Robotics</title>
<meta property="og:site_name" content="Northwind Robotics">
<script type="application/ld+json">
{"@context": "https://schema.org", "@type": "JobPosting", "title": "Platform Engineer",
 "hiringOrganization": {"@type": "Organization", "name": "Northwind Robotics"},
 "description": "<p>Platform Engineer at Northwind Robotics.</p><ul><li>Run the fleet&#39;s build and deploy pipeline in Python and Go.</li><li>Keep robot telemetry services fast and observable.</li></ul>"}
</script></head>
<body><main><h1>Platform Engineer</h1><p>Northwind Robotics is hiring.</p></main></body></html>
"""


class _JobPostReader(HTMLParser):
    """Collects a page's JSON-LD blocks, its og:site_name and its visible text."""

    def __init__(self) -> None:
        super().__init__()
        self.ld: list[str] = []
        self.site_name = ""
        self.text: list[str] = []
        self._in_ld = False
        self._skip = 0

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        a = dict(attrs)
        if tag == "script" and a.get("type") == "application/ld+json":
            self._in_ld = True
            self.ld.append("")
        elif tag in ("script", "style", "head"):
            self._skip += 1
        elif tag == "meta" and a.get("property") == "og:site_name":
            self.site_name = a.get("content") or ""

    def handle_endtag(self, tag: str) -> None:
        if tag == "script" and self._in_ld:
            self._in_ld = False
        elif tag in ("script", "style", "head") and self._skip:
            self._skip -= 1

    def handle_data(self, data: str) -> None:
        if self._in_ld:
            self.ld[-1] += data
        elif not self._skip and data.strip():
            self.text.append(data.strip())


def _plain(fragment: str) -> str:
    reader = _JobPostReader()
    reader.feed(fragment)
    return "\n".join(reader.text)


def job_post_fields(page: str) -> tuple[str, str]:
    """Company and description of a job post page: its schema.org JobPosting when it has one,
    else og:site_name and the page's text."""
    reader = _JobPostReader()
    reader.feed(page)
    for block in reader.ld:
        try:
            data = json.loads(block)
        except ValueError:
            continue
        for item in data if isinstance(data, list) else [data]:
            if isinstance(item, dict) and item.get("@type") == "JobPosting":
                org = item.get("hiringOrganization")
                company = org.get("name", "") if isinstance(org, dict) else ""
                return str(company), _plain(html.unescape(str(item.get("description", ""))))
    return reader.site_name, "\n".join(reader.text)


def pdf_text(raw: bytes) -> str:
    """The text of a PDF, by poppler's pdftotext; empty when it has none or is not a PDF."""
    try:
        done = subprocess.run(["pdftotext", "-enc", "UTF-8", "-", "-"], input=raw,
                              capture_output=True, timeout=30, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return done.stdout.decode("utf-8", "replace").strip() if done.returncode == 0 else ""


class BackendServer(standin.StandinServer):
    def __init__(self, host: str = "127.0.0.1", port: int = 0, secret: str | None = None,
                 auth_url: str = "http://127.0.0.1:8789", initial_credits: int = 10,
                 deepgram_key: str | None = None, deepgram_ttl: float = 600,
                 recognition_secret: str | None = None,
                 key_refresh_limit: int = 5, stream_chunk: int = 5, stream_delay: float = 0.01,
                 first_byte_delay: float = 0.3, quiet: bool = False, **kwargs: Any):
        handler = type("QuietBackendHandler", (BackendHandler,), {"quiet": quiet})
        super().__init__(host, port, handler, **kwargs)
        self.secret = standin.signing_secret(secret)
        self.issuer = standin.issuer_for(auth_url)
        self.initial_credits = initial_credits
        self.deepgram_key = deepgram_key
        self.deepgram_ttl = deepgram_ttl
        self.recognition_secret = recognition_keys.secret_for(recognition_secret)
        self.requests: list[dict[str, Any]] = []  # every POST body that passed the prelude
        self.streams: list[dict[str, Any]] = []  # every streamed answer and how it ended
        self.faults: dict[str, Fault] = {}
        self.key_refresh_limit = key_refresh_limit
        self.stream_chunk = max(1, stream_chunk)
        self.stream_delay = stream_delay
        self.first_byte_delay = first_byte_delay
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

    def new_deepgram_key(self, session: Session) -> str:
        """The fixed key when one was given, else a signed key that expires with the session's
        key expiry."""
        if self.deepgram_key:
            return self.deepgram_key
        return recognition_keys.mint(self.recognition_secret, session.id, session.deepgram_expires)

    def end(self, session: Session, now: float, reason: str) -> None:
        session.ended, session.end_reason = now, reason
        if session.mode == "free":
            session.user.last_free_session_end = now

    def bill(self, session: Session, now: float) -> None:
        """Advances a session's paid time; ends it past its limits."""
        if session.mode == "free":
            if now >= session.hard_end + 60:
                self.end(session, now, "server_ended")
            return
        if now >= session.hard_end:
            self.end(session, now, "server_ended")
            return
        while now >= session.paid_until and session.user.balance >= 1:
            session.user.balance -= 1
            session.paid_until += FULL_BLOCK_SECONDS
        if now >= session.paid_until + OUT_OF_CREDIT_GRACE:
            self.end(session, now, "server_ended")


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
    parser.add_argument("--deepgram-ttl", type=float, default=600,
                        help="lifetime of a temporary recognition key, s")
    parser.add_argument("--recognition-secret",
                        help="secret the temporary recognition keys are signed with (or "
                        f"${recognition_keys.SECRET_ENV}); the recognition stand-in needs the same")
    parser.add_argument("--stream-delay", type=float, default=0.01,
                        help="pause between streamed chunks, s")
    parser.add_argument("--first-byte-delay", type=float, default=0.3,
                        help="pause before a streamed answer starts, s")
    args = parser.parse_args(argv)
    server = BackendServer(args.host, args.port, args.secret, args.auth_url, args.initial_credits,
                           args.deepgram_key, args.deepgram_ttl,
                           recognition_secret=args.recognition_secret, stream_delay=args.stream_delay,
                           first_byte_delay=args.first_byte_delay)
    standin.run_until_interrupted(server, "[backend-standin]")


if __name__ == "__main__":
    main()
