"""Deepgram key-management stand-in: the two calls talvora-server makes to hand each session a
short-lived recognition key and to delete it when the session ends.

  POST   /v1/projects/{project_id}/keys            {"comment", "scopes", "time_to_live_in_seconds"}
         -> 200 {"api_key_id", "key", "comment", "scopes", "expiration_date"}
  DELETE /v1/projects/{project_id}/keys/{api_key_id}  -> 200 {"message"}

Requests must carry "Authorization: Token <api key>" (401 otherwise) and name the configured
project (404 otherwise). A key request is refused 400 unless "comment" is a non-empty string,
"scopes" is exactly ["usage:write"] and "time_to_live_in_seconds" is a whole number from 1 to
--max-ttl; unknown members are refused too. Errors have Deepgram's legacy shape
{"err_code", "err_msg", "request_id"}.

Development hooks (loopback only, like everything here):
  GET  /dev/state   {"keys": [{api_key_id, key, comment, scopes, ttl, created, expires, deleted}],
                     "requests": [{method, path, authorized}]}
  POST /dev/faults  {"call": "create"|"delete", "mode": "500"|"slow"|null, "seconds"?, "times"?}
                    the next "times" (default: every) such calls answer 500, or wait "seconds"
                    (default 30) before being served; mode null clears the call's fault

Run: /usr/bin/python3 devservices/deepgram/server.py --port 8790 [--api-key K] [--project P]
     [--max-ttl 3600] [--port-file FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import secrets
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import standin  # noqa: E402

DEV_API_KEY = "dev-deepgram-management-key"
DEV_PROJECT = "dev-project"
SCOPES = ["usage:write"]
KEYS_PATH = re.compile(r"^/v1/projects/([^/]+)/keys(?:/([^/]+))?$")


@dataclass
class Fault:
    mode: str  # "500" or "slow"
    seconds: float
    times: int | None  # None: every call


class DeepgramHandler(standin.JsonHandler):
    log_tag = "[deepgram-standin]"
    server: "DeepgramServer"
    routes = {("GET", "/dev/state"): "dev_state", ("POST", "/dev/faults"): "dev_faults"}

    def route_prefix(self) -> str | None:
        match = KEYS_PATH.match(self.url_path)
        if match is None:
            return None
        if self.command == "POST" and match.group(2) is None:
            return "create_key"
        if self.command == "DELETE" and match.group(2) is not None:
            return "delete_key"
        return None

    def do_DELETE(self) -> None:  # noqa: N802
        self.dispatch()

    def refuse(self, status: int, code: str, message: str) -> None:
        self.send_json(status, {"err_code": code, "err_msg": message,
                                "request_id": str(uuid.uuid4())})

    def admitted(self, call: str) -> bool:
        """Checks the credential and the project, and applies the call's fault."""
        srv = self.server
        authorized = self.headers.get("Authorization") == "Token " + srv.api_key
        with srv.lock:
            srv.requests.append({"method": self.command, "path": self.url_path,
                                 "authorized": authorized})
            fault = srv.faults.get(call)
            if fault is not None and fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    del srv.faults[call]
        if fault is not None and fault.mode == "slow":
            time.sleep(fault.seconds)
        if fault is not None and fault.mode == "500":
            self.read_body()
            self.refuse(500, "INTERNAL_SERVER_ERROR", "Something went wrong")
            return False
        if not authorized:
            self.read_body()
            self.refuse(401, "INVALID_AUTH", "Invalid credentials.")
            return False
        match = KEYS_PATH.match(self.url_path)
        if match is None or match.group(1) != srv.project:
            self.read_body()
            self.refuse(404, "PROJECT_NOT_FOUND", "Project not found.")
            return False
        return True

    def create_key(self) -> None:
        if not self.admitted("create"):
            return
        try:
            body = self.read_json()
        except (ValueError, UnicodeDecodeError):
            self.refuse(400, "INVALID_JSON", "Malformed JSON body.")
            return
        problem = self.problem_with(body)
        if problem:
            self.refuse(400, "INVALID_QUERY_PARAMETER", problem)
            return
        now = time.time()
        ttl = body["time_to_live_in_seconds"]
        entry = {"api_key_id": str(uuid.uuid4()), "key": secrets.token_hex(20),
                 "comment": body["comment"], "scopes": list(body["scopes"]), "ttl": ttl,
                 "created": now, "expires": now + ttl, "deleted": None}
        with self.server.lock:
            self.server.keys[entry["api_key_id"]] = entry
        expiration = datetime.fromtimestamp(entry["expires"], timezone.utc)
        self.send_json(200, {"api_key_id": entry["api_key_id"], "key": entry["key"],
                             "comment": entry["comment"], "scopes": entry["scopes"],
                             "expiration_date": expiration.isoformat().replace("+00:00", "Z")})

    def problem_with(self, body: Any) -> str | None:
        if not isinstance(body, dict):
            return "The body must be a JSON object."
        unknown = set(body) - {"comment", "scopes", "time_to_live_in_seconds"}
        if unknown:
            return "Unknown fields: " + ", ".join(sorted(unknown))
        if not isinstance(body.get("comment"), str) or not body["comment"]:
            return "comment must be a non-empty string."
        if body.get("scopes") != SCOPES:
            return "scopes must be exactly " + json.dumps(SCOPES) + "."
        ttl = body.get("time_to_live_in_seconds")
        if isinstance(ttl, bool) or not isinstance(ttl, int) or not 1 <= ttl <= self.server.max_ttl:
            return f"time_to_live_in_seconds must be a whole number from 1 to {self.server.max_ttl}."
        return None

    def delete_key(self) -> None:
        if not self.admitted("delete"):
            return
        key_id = KEYS_PATH.match(self.url_path).group(2)
        with self.server.lock:
            entry = self.server.keys.get(key_id)
            found = entry is not None and entry["deleted"] is None
            if found:
                entry["deleted"] = time.time()
        if not found:
            self.refuse(404, "NOT_FOUND", "API key not found.")
            return
        self.send_json(200, {"message": "Successfully deleted the API key!"})

    def dev_state(self) -> None:
        with self.server.lock:
            state = {"keys": list(self.server.keys.values()), "requests": list(self.server.requests)}
        self.send_json(200, state)

    def dev_faults(self) -> None:
        try:
            body = self.read_json()
        except (ValueError, UnicodeDecodeError):
            raise standin.Refused(400, "Malformed JSON body") from None
        call, mode = body.get("call"), body.get("mode")
        if call not in ("create", "delete") or mode not in ("500", "slow", None):
            raise standin.Refused(400, 'call must be "create" or "delete", mode "500", "slow" or null')
        times = body.get("times")
        with self.server.lock:
            if mode is None:
                self.server.faults.pop(call, None)
            else:
                self.server.faults[call] = Fault(mode, float(body.get("seconds", 30.0)),
                                                 int(times) if times is not None else None)
        self.send_json(200, {"ok": True})


class DeepgramServer(standin.StandinServer):
    def __init__(self, host: str, port: int, api_key: str = DEV_API_KEY,
                 project: str = DEV_PROJECT, max_ttl: int = 3600):
        super().__init__(host, port, DeepgramHandler)
        self.api_key = api_key
        self.project = project
        self.max_ttl = max_ttl
        self.lock = threading.Lock()
        self.keys: dict[str, dict[str, Any]] = {}
        self.requests: list[dict[str, Any]] = []
        self.faults: dict[str, Fault] = {}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Deepgram key-management stand-in")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8790)
    parser.add_argument("--api-key", default=DEV_API_KEY)
    parser.add_argument("--project", default=DEV_PROJECT)
    parser.add_argument("--max-ttl", type=int, default=3600)
    parser.add_argument("--port-file", help="write the port listened on here (for --port 0)")
    args = parser.parse_args(argv)
    server = DeepgramServer(args.host, args.port, args.api_key, args.project, args.max_ttl)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    standin.run_until_interrupted(server, "[deepgram-standin]")


if __name__ == "__main__":
    main()
