"""Temporary recognition keys shared by the backend stand-in (which issues them) and the
recognition stand-in (which checks them when a connection opens), without shared state: a key
carries its session and expiry and an HMAC-SHA256 over both, made with a secret both are given
(argument, $TALVORA_DEV_RECOGNITION_SECRET, or the development default).

Format: "tvk1.<base64url JSON {"sid", "exp", "n"}>.<base64url MAC>" (n: a random nonce, so
that two keys issued in the same second differ).
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import os
import secrets
import time

PREFIX = "tvk1"
SECRET_ENV = "TALVORA_DEV_RECOGNITION_SECRET"
DEV_SECRET = "talvora-dev-recognition-secret-not-for-production"


def secret_for(value: str | None = None) -> str:
    return value or os.environ.get(SECRET_ENV) or DEV_SECRET


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _mac(secret: str, payload: str) -> str:
    return _b64(hmac.new(secret.encode(), f"{PREFIX}.{payload}".encode(), hashlib.sha256).digest())


def mint(secret: str, session_id: str, expires_at: float) -> str:
    claims = {"sid": session_id, "exp": int(expires_at), "n": secrets.token_hex(8)}
    payload = _b64(json.dumps(claims, separators=(",", ":")).encode())
    return f"{PREFIX}.{payload}.{_mac(secret, payload)}"


def check(secret: str, key: str, now: float | None = None) -> str | None:
    """None when the key is genuine and unexpired, else why not ("malformed", "forged",
    "expired")."""
    parts = key.split(".")
    if len(parts) != 3 or parts[0] != PREFIX:
        return "malformed"
    if not hmac.compare_digest(_mac(secret, parts[1]), parts[2]):
        return "forged"
    try:
        claims = json.loads(_unb64(parts[1]))
        expires = float(claims["exp"])
    except (ValueError, KeyError, TypeError, binascii.Error):
        return "malformed"
    return "expired" if (time.time() if now is None else now) >= expires else None
