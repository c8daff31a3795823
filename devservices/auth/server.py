"""Authentication stand-in: the token refresh endpoint of the hosted auth service.

POST /auth/v1/token?grant_type=refresh_token
  headers: apikey = the project's anonymous key, Content-Type: application/json
  body:    {"refresh_token": "..."}
  200:     {"access_token", "token_type", "expires_in", "expires_at", "refresh_token", "user"}
  401:     missing or wrong apikey
  400:     bad grant type, bad body, unknown or already used refresh token

Refresh tokens rotate: each one can be redeemed once.

Run: /usr/bin/python3 devservices/auth/server.py --port 8789 [--secret S] [--anon-key K]
"""

from __future__ import annotations

import argparse
import hmac
import os
import sys
import threading
import time
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))

import standin  # noqa: E402


class AuthHandler(standin.JsonHandler):
    server: "AuthServer"
    log_tag = "[auth-standin]"
    routes = {("POST", "/auth/v1/token"): "token"}

    def gotrue_error(self, status: int, code: str, msg: str) -> None:
        self.send_json(status, {"code": status, "error_code": code, "msg": msg})

    def token(self) -> None:
        srv = self.server
        key = self.headers.get("apikey")
        if not key:
            self.send_json(401, {"message": "No API key found in request",
                                 "hint": "No `apikey` request header or url param was found."})
            return
        if not hmac.compare_digest(key.encode(), srv.anon_key.encode()):
            self.send_json(401, {"message": "Invalid API key",
                                 "hint": "Double check your project's anon or service_role API key."})
            return
        grant = self.query.get("grant_type", [""])[0]
        if grant != "refresh_token":
            self.gotrue_error(400, "unsupported_grant_type", "unsupported_grant_type")
            return
        ctype = self.content_type
        try:
            if ctype != "application/json":
                raise ValueError("not JSON")
            body = self.read_json()
        except ValueError:
            self.gotrue_error(400, "bad_json", "Could not parse request body as JSON")
            return
        refresh = body.get("refresh_token") if isinstance(body, dict) else None
        if not isinstance(refresh, str) or not refresh:
            self.gotrue_error(400, "validation_failed", "Refresh Token is required")
            return
        record = standin.read_refresh_token(srv.secret, refresh)
        if record is None:
            self.gotrue_error(400, "refresh_token_not_found",
                              "Invalid Refresh Token: Refresh Token Not Found")
            return
        if not srv.redeem(refresh):
            self.gotrue_error(400, "refresh_token_already_used",
                              "Invalid Refresh Token: Already Used")
            return
        email, name = record["email"], record.get("name")
        now = int(time.time())
        access = standin.mint_access_token(srv.secret, srv.issuer, email, name, srv.access_ttl, now)
        new_refresh = standin.mint_refresh_token(srv.secret, email, name)
        user: dict[str, Any] = {
            "id": standin.user_id_for(email),
            "aud": "authenticated",
            "role": "authenticated",
            "email": email,
            "user_metadata": {"email": email, **({"full_name": name} if name else {})},
        }
        srv.refresh_count += 1
        self.send_json(200, {
            "access_token": access,
            "token_type": "bearer",
            "expires_in": srv.access_ttl,
            "expires_at": now + srv.access_ttl,
            "refresh_token": new_refresh,
            "user": user,
        })


class AuthServer(standin.StandinServer):
    def __init__(self, host: str = "127.0.0.1", port: int = 0, secret: str | None = None,
                 anon_key: str | None = None, access_ttl: int = 3600, issuer_url: str | None = None,
                 quiet: bool = False, **kwargs: Any):
        handler = type("QuietAuthHandler", (AuthHandler,), {"quiet": quiet})
        super().__init__(host, port, handler, **kwargs)
        self.secret = standin.signing_secret(secret)
        self.anon_key = standin.anon_key(anon_key)
        self.access_ttl = access_ttl
        self.issuer = standin.issuer_for(issuer_url or self.url)
        self.refresh_count = 0
        self._used: set[str] = set()
        self._lock = threading.Lock()

    def redeem(self, refresh_token: str) -> bool:
        with self._lock:
            if refresh_token in self._used:
                return False
            self._used.add(refresh_token)
            return True


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Talvora authentication stand-in")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8789)
    parser.add_argument("--secret", help=f"JWT signing secret (or ${standin.SECRET_ENV})")
    parser.add_argument("--anon-key", help=f"anonymous API key (or ${standin.ANON_KEY_ENV})")
    parser.add_argument("--access-ttl", type=int, default=3600, help="access token lifetime, s")
    parser.add_argument("--issuer-url", help="URL the page is configured with (default: own URL)")
    args = parser.parse_args(argv)
    server = AuthServer(args.host, args.port, args.secret, args.anon_key, args.access_ttl,
                        args.issuer_url)
    standin.run_until_interrupted(server, "[auth-standin]")


if __name__ == "__main__":
    main()
