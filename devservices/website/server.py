"""Web-site stand-in: the sign-in page that hands tokens back to the app, and the dashboard.

GET  /sign-in?redirect=talvora   form asking for an email (development users, no passwords)
POST /sign-in                    signs the user in and redirects (303) to
                                 talvora://auth/callback?access_token=...&refresh_token=...
GET  /dashboard, /dashboard/credits, /dashboard/sessions/<id>   plain pages
GET  /dev/mint?email=...[&name=...][&ttl=seconds]               JSON token pair and callback URL
                                                                 (for tests and demos)

Run: /usr/bin/python3 devservices/website/server.py --port 8788 --auth-url http://127.0.0.1:8789
"""

from __future__ import annotations

import argparse
import html
import os
import sys
from typing import Any
from urllib.parse import parse_qs, urlencode

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))

import standin  # noqa: E402

CALLBACK_BASE = "talvora://auth/callback"


def callback_url(pair: dict[str, str]) -> str:
    return CALLBACK_BASE + "?" + urlencode({"access_token": pair["access_token"],
                                            "refresh_token": pair["refresh_token"]})


def page(title: str, body: str) -> str:
    return (
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(title)}</title>"
        "<style>body{font-family:sans-serif;max-width:28rem;margin:3rem auto;color:#111}"
        "input,button{font:inherit;padding:.4rem;margin:.2rem 0;width:100%}</style>"
        f"</head><body>{body}</body></html>"
    )


class WebsiteHandler(standin.JsonHandler):
    server: "WebsiteServer"
    log_tag = "[website-standin]"
    routes = {
        ("GET", "/"): "home",
        ("GET", "/sign-in"): "sign_in_form",
        ("POST", "/sign-in"): "sign_in",
        ("GET", "/dashboard"): "dashboard",
        ("GET", "/dashboard/credits"): "credits",
        ("GET", "/dev/mint"): "mint",
    }

    def route_prefix(self) -> str | None:
        if self.command == "GET" and self.url_path.startswith("/dashboard/sessions/"):
            return "session_page"
        return None

    def html(self, status: int, title: str, body: str) -> None:
        self.send_text(status, page(title, body), "text/html; charset=utf-8")

    def home(self) -> None:
        self.html(200, "Talvora", '<h1>Talvora</h1><p><a href="/dashboard">Dashboard</a></p>')

    def sign_in_form(self) -> None:
        if self.query.get("redirect", [""])[0] != "talvora":
            self.html(400, "Sign in", "<p>Unknown sign-in redirect.</p>")
            return
        self.html(200, "Sign in to Talvora", (
            "<h1>Sign in to Talvora</h1>"
            '<form method="post" action="/sign-in">'
            '<input type="hidden" name="redirect" value="talvora">'
            '<label>Email <input type="email" name="email" required autofocus></label>'
            '<label>Name (optional) <input type="text" name="name"></label>'
            '<button type="submit">Sign in</button></form>'
        ))

    def sign_in(self) -> None:
        if self.content_type != "application/x-www-form-urlencoded":
            self.html(415, "Sign in", "<p>Unsupported form encoding.</p>")
            return
        form = parse_qs(self.read_body().decode("utf-8", "replace"))
        email = form.get("email", [""])[0].strip()
        name = form.get("name", [""])[0].strip() or None
        if form.get("redirect", [""])[0] != "talvora":
            self.html(400, "Sign in", "<p>Unknown sign-in redirect.</p>")
            return
        if "@" not in email or email.startswith("@") or email.endswith("@"):
            self.html(400, "Sign in", "<p>Please enter a valid email address.</p>")
            return
        url = callback_url(self.server.mint(email, name))
        link = html.escape(url, quote=True)
        body = page("Signed in", (
            "<h1>Signed in</h1><p>Returning to the Talvora app…</p>"
            f'<p><a id="open-app" href="{link}">Open Talvora</a></p>'
        )).encode("utf-8")
        self.send_response(303)
        self.send_header("Location", url)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def dashboard(self) -> None:
        self.html(200, "Dashboard", "<h1>Dashboard</h1><p><a href=\"/dashboard/credits\">Credits</a></p>")

    def credits(self) -> None:
        self.html(200, "Credits", "<h1>Buy or subscribe credits</h1>")

    def session_page(self) -> None:
        session_id = self.url_path.rsplit("/", 1)[-1]
        self.html(200, "Session", f"<h1>Session {html.escape(session_id)}</h1>")

    def mint(self) -> None:
        email = self.query.get("email", ["dev@talvora.test"])[0]
        name = self.query.get("name", [""])[0] or None
        try:
            ttl = int(self.query.get("ttl", ["3600"])[0])
        except ValueError:
            self.send_json(400, {"error": "ttl must be a number of seconds"})
            return
        pair = self.server.mint(email, name, ttl)
        self.send_json(200, {**pair, "callback_url": callback_url(pair)})


class WebsiteServer(standin.StandinServer):
    def __init__(self, host: str = "127.0.0.1", port: int = 0, secret: str | None = None,
                 auth_url: str = "http://127.0.0.1:8789", access_ttl: int = 3600,
                 quiet: bool = False, **kwargs: Any):
        handler = type("QuietWebsiteHandler", (WebsiteHandler,), {"quiet": quiet})
        super().__init__(host, port, handler, **kwargs)
        self.secret = standin.signing_secret(secret)
        self.issuer = standin.issuer_for(auth_url)
        self.access_ttl = access_ttl

    def mint(self, email: str, name: str | None = None, ttl: int | None = None) -> dict[str, str]:
        return standin.mint_pair(self.secret, self.issuer, email, name,
                                 self.access_ttl if ttl is None else ttl)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Talvora web-site stand-in")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8788)
    parser.add_argument("--secret", help=f"JWT signing secret (or ${standin.SECRET_ENV})")
    parser.add_argument("--auth-url", default="http://127.0.0.1:8789",
                        help="URL of the authentication service (tokens' issuer)")
    parser.add_argument("--access-ttl", type=int, default=3600)
    args = parser.parse_args(argv)
    server = WebsiteServer(args.host, args.port, args.secret, args.auth_url, args.access_ttl)
    standin.run_until_interrupted(server, "[website-standin]")


if __name__ == "__main__":
    main()
