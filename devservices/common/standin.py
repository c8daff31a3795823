"""Shared plumbing for the development stand-ins: a loopback-only threaded HTTP server,
CORS for the page's origins, JSON helpers and the token formats the three stand-ins share.

Access tokens are HS256 JWTs signed with the signing secret shared by the authentication
stand-in (which issues them), the web-site stand-in (which mints the first pair at sign-in)
and the backend stand-in (which verifies them). Refresh tokens are opaque to the page; here
they carry a signed record so that a pair minted by the web site can be redeemed at the
authentication stand-in without a shared database.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

import jwt  # PyJWT

DEV_SIGNING_SECRET = "talvora-dev-signing-secret-not-for-production"
DEV_ANON_KEY = "dev-anon-key"
SECRET_ENV = "TALVORA_DEV_JWT_SECRET"
ANON_KEY_ENV = "TALVORA_DEV_ANON_KEY"

# The page is served from app://main in the application and from the Vite servers in development.
DEFAULT_ALLOWED_ORIGINS = (
    "app://main",
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:4173",
    "http://127.0.0.1:4173",
)
ALLOWED_HEADERS = "Content-Type, Authorization, x-session-token, apikey"


def signing_secret(value: str | None = None) -> str:
    return value or os.environ.get(SECRET_ENV) or DEV_SIGNING_SECRET


def anon_key(value: str | None = None) -> str:
    return value or os.environ.get(ANON_KEY_ENV) or DEV_ANON_KEY


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.split("%")[0]).is_loopback
    except ValueError:
        return False


# --- tokens -----------------------------------------------------------------------------------

def user_id_for(email: str) -> str:
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "talvora-dev-user:" + email.strip().lower()))


def issuer_for(auth_url: str) -> str:
    return auth_url.rstrip("/") + "/auth/v1"


def mint_access_token(secret: str, issuer: str, email: str, name: str | None = None,
                      ttl: int = 3600, now: float | None = None) -> str:
    now = int(now if now is not None else time.time())
    metadata: dict[str, Any] = {"email": email}
    if name:
        metadata["full_name"] = name
    claims = {
        "iss": issuer,
        "sub": user_id_for(email),
        "aud": "authenticated",
        "role": "authenticated",
        "email": email,
        "iat": now,
        "exp": now + ttl,
        "user_metadata": metadata,
        "session_id": str(uuid.uuid4()),
    }
    return jwt.encode(claims, secret, algorithm="HS256")


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mint_refresh_token(secret: str, email: str, name: str | None = None) -> str:
    record = {"email": email, "name": name, "nonce": secrets.token_urlsafe(12)}
    body = _b64url(json.dumps(record, separators=(",", ":")).encode())
    mac = hmac.new(secret.encode(), b"refresh." + body.encode(), hashlib.sha256).digest()
    return body + "." + _b64url(mac)


def read_refresh_token(secret: str, token: str) -> dict[str, Any] | None:
    """The record inside a refresh token, or None when it is malformed or not ours."""
    try:
        body, mac = token.split(".")
        expected = hmac.new(secret.encode(), b"refresh." + body.encode(), hashlib.sha256).digest()
        if not hmac.compare_digest(expected, _b64url_decode(mac)):
            return None
        record = json.loads(_b64url_decode(body))
        return record if isinstance(record, dict) and isinstance(record.get("email"), str) else None
    except (ValueError, TypeError):
        return None


def mint_pair(secret: str, issuer: str, email: str, name: str | None = None,
              ttl: int = 3600) -> dict[str, str]:
    return {
        "access_token": mint_access_token(secret, issuer, email, name, ttl),
        "refresh_token": mint_refresh_token(secret, email, name),
    }


def verify_access_token(secret: str, token: str, issuer: str | None = None) -> dict[str, Any]:
    """Claims of a valid access token; raises jwt.InvalidTokenError otherwise."""
    options = {"require": ["exp", "sub"]}
    return jwt.decode(token, secret, algorithms=["HS256"], audience="authenticated",
                      issuer=issuer, options=options)


# --- HTTP -------------------------------------------------------------------------------------

class StandinServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host: str, port: int, handler: type[BaseHTTPRequestHandler],
                 allowed_origins: tuple[str, ...] = DEFAULT_ALLOWED_ORIGINS):
        if not is_loopback(host):
            raise ValueError(f"stand-ins listen on loopback only, not {host!r}")
        self.allowed_origins = allowed_origins
        super().__init__((host, port), handler)

    def verify_request(self, request, client_address) -> bool:  # noqa: ANN001
        return is_loopback(client_address[0])

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"

    def start_background(self) -> threading.Thread:
        thread = threading.Thread(target=self.serve_forever, name=type(self).__name__, daemon=True)
        thread.start()
        return thread

    def stop(self) -> None:
        self.shutdown()
        self.server_close()


class Refused(Exception):
    """Raised by an endpoint to answer `status` with {"error": {"message": message}}."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


def decode_base64(text: str, message: str) -> bytes:
    """Strict base64; refuses 400 with `message` otherwise."""
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise Refused(400, message) from None


class JsonHandler(BaseHTTPRequestHandler):
    """Request handler with CORS, JSON helpers and a route table per method."""

    protocol_version = "HTTP/1.1"
    server: StandinServer
    log_tag = "[standin]"
    quiet = False

    # subclasses fill these: path -> method name
    routes: dict[tuple[str, str], str] = {}

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        if not self.quiet:
            # The request line can carry tokens in the query: print the path only.
            path = urlsplit(self.path).path
            print(f"{self.log_tag} {self.command} {path} -> {args[1] if len(args) > 1 else ''}",
                  flush=True)

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        self.log_message("%s %s %s", self.requestline, str(code), str(size))

    # --- parsing
    @property
    def url_path(self) -> str:
        return urlsplit(self.path).path

    @property
    def query(self) -> dict[str, list[str]]:
        return parse_qs(urlsplit(self.path).query)

    @property
    def content_type(self) -> str:
        """The request's media type, lower-cased, without parameters ("" when absent)."""
        return (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()

    def read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def read_json(self) -> Any:
        """The JSON body; raises ValueError when it is missing or malformed."""
        raw = self.read_body()
        if not raw:
            raise ValueError("empty body")
        return json.loads(raw.decode("utf-8"))

    # --- answering
    def cors_headers(self) -> None:
        origin = self.headers.get("Origin")
        if origin and origin in self.server.allowed_origins:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")

    def send_json(self, status: int, value: Any, extra: dict[str, str] | None = None) -> None:
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.cors_headers()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for key, val in (extra or {}).items():
            self.send_header(key, val)
        self.end_headers()
        self.wfile.write(data)

    def send_text(self, status: int, text: str, content_type: str = "text/plain; charset=utf-8",
                  extra: dict[str, str] | None = None) -> None:
        data = text.encode("utf-8")
        self.send_response(status)
        self.cors_headers()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for key, val in (extra or {}).items():
            self.send_header(key, val)
        self.end_headers()
        self.wfile.write(data)

    def send_streamed_text(self, pieces: list[bytes], pause: float = 0.0) -> None:
        """A success answer whose UTF-8 body goes out in the given chunks (chunked encoding)."""
        self.send_response(200)
        self.cors_headers()
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        for piece in pieces:
            if not piece:
                continue
            self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            self.wfile.flush()
            if pause:
                time.sleep(pause)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_OPTIONS(self) -> None:  # noqa: N802
        origin = self.headers.get("Origin")
        if not origin or origin not in self.server.allowed_origins:
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", origin)
        self.send_header("Vary", "Origin")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", ALLOWED_HEADERS)
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def dispatch(self) -> None:
        name = self.routes.get((self.command, self.url_path))
        if name is None:
            name = self.route_prefix()
        if name is None:
            known = {path for (_, path) in self.routes}
            if self.url_path in known:
                self.send_json(405, {"error": {"message": "Method not allowed"}})
            else:
                self.send_json(404, {"error": {"message": "Not found"}})
            return
        try:
            getattr(self, name)()
        except Refused as refusal:
            self.send_json(refusal.status, {"error": {"message": refusal.message}})

    def route_prefix(self) -> str | None:
        return None

    def do_GET(self) -> None:  # noqa: N802
        self.dispatch()

    def do_POST(self) -> None:  # noqa: N802
        self.dispatch()


def run_until_interrupted(server: StandinServer, tag: str) -> None:
    print(f"{tag} listening on {server.url}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


Factory = Callable[..., StandinServer]
