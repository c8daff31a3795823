"""Starts the authentication, web-site and backend stand-ins together in this process.

    import sys; sys.path.insert(0, "<repo>/devservices/common")
    from stack import start_stack
    stack = start_stack()            # free loopback ports; or start_stack(auth_port=8789, ...)
    stack.auth_url, stack.website_url, stack.backend_url
    stack.mint("dev@talvora.test")   # {"access_token", "refresh_token"}
    stack.stop()

All three share one signing secret (argument, $TALVORA_DEV_JWT_SECRET, or the development
default) so that tokens minted by the web site or refreshed by the auth stand-in are accepted
by the backend.
"""

from __future__ import annotations

import importlib.util
import os
import socket
import sys
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import standin

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _load(name: str) -> ModuleType:
    path = os.path.join(_ROOT, name, "server.py")
    module_spec = importlib.util.spec_from_file_location(f"talvora_standin_{name}", path)
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module
    module_spec.loader.exec_module(module)
    return module


auth_server = _load("auth")
website_server = _load("website")
backend_server = _load("backend")


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@dataclass
class Stack:
    auth: Any
    website: Any
    backend: Any
    secret: str
    anon_key: str

    @property
    def auth_url(self) -> str:
        return self.auth.url

    @property
    def website_url(self) -> str:
        return self.website.url

    @property
    def backend_url(self) -> str:
        return self.backend.url

    def mint(self, email: str = "dev@talvora.test", name: str | None = None,
             ttl: int = 3600) -> dict[str, str]:
        return self.website.mint(email, name, ttl)

    def stop(self) -> None:
        for server in (self.backend, self.website, self.auth):
            server.stop()


def start_stack(secret: str | None = None, anon_key: str | None = None, auth_port: int = 0,
                website_port: int = 0, backend_port: int = 0, quiet: bool = True,
                **backend_options: Any) -> Stack:
    secret = standin.signing_secret(secret)
    anon = standin.anon_key(anon_key)
    created = []
    try:
        auth = auth_server.AuthServer("127.0.0.1", auth_port or free_port(), secret, anon,
                                      quiet=quiet)
        created.append(auth)
        website = website_server.WebsiteServer("127.0.0.1", website_port or free_port(), secret,
                                               auth.url, quiet=quiet)
        created.append(website)
        backend = backend_server.BackendServer("127.0.0.1", backend_port or free_port(), secret,
                                               auth.url, quiet=quiet, **backend_options)
    except BaseException:
        for server in created:  # a port in use: release the ones already bound
            server.server_close()
        raise
    for server in (auth, website, backend):
        server.start_background()
    return Stack(auth, website, backend, secret, anon)


def main(argv: list[str] | None = None) -> None:
    """Runs all three on their development ports until interrupted."""
    import argparse
    import threading

    parser = argparse.ArgumentParser(description="Talvora development stand-ins (auth, web site, backend)")
    parser.add_argument("--auth-port", type=int, default=8789)
    parser.add_argument("--website-port", type=int, default=8788)
    parser.add_argument("--backend-port", type=int, default=8787)
    parser.add_argument("--secret", help=f"JWT signing secret (or ${standin.SECRET_ENV})")
    parser.add_argument("--anon-key", help=f"anonymous API key (or ${standin.ANON_KEY_ENV})")
    parser.add_argument("--deepgram-key", help="recognition key handed out at session start")
    args = parser.parse_args(argv)
    stack = start_stack(args.secret, args.anon_key, args.auth_port, args.website_port,
                        args.backend_port, quiet=False, deepgram_key=args.deepgram_key)
    print(f"[standins] auth {stack.auth_url}  website {stack.website_url}  "
          f"backend {stack.backend_url}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
