"""A scan of the running service from outside, for the usual web faults: paths answered without
credentials, one account reaching another's rows, oversize and malformed requests, request
smuggling, path tricks in routing, and addresses a job-post fetch must never reach.

The real `talvora-server` (TALVORA_TEST_SERVER_EXE; not TALVORA_SERVER_*, which the server reads as its own settings) serves a throwaway SQLite database on a free
loopback port with private fetches off; two accounts are made with its administrator command."""

import json
import os
import secrets
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

EXE = os.environ["TALVORA_TEST_SERVER_EXE"]
PASSWORD = "scan-password-1"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, root):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.config = root / "server.conf"
        self.config.write_text(
            f"listen = 127.0.0.1:{self.port}\npublic_url = {self.url}\n"
            f"database = sqlite:{root / 'db'}\njwt_secret = {secrets.token_hex(32)}\n"
            "recognition_secret = scan-recognition-secret\n")
        self.log = open(root / "server.log", "w")
        self.process = subprocess.Popen([EXE, "serve", "--config", str(self.config)],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("talvora-server did not answer /healthz")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()

    def add_user(self, email, credits=5):
        subprocess.run([EXE, "user", "add", email, "--credits", str(credits), "--config",
                        str(self.config)], input=PASSWORD + "\n", text=True, check=True,
                       capture_output=True, timeout=120)
        status, body, _ = self.request(
            "POST", "/auth/v1/token?grant_type=password",
            {"email": email, "password": PASSWORD}, {"apikey": "dev-anon-key"})
        assert status == 200, body
        return json.loads(body)["access_token"]

    def request(self, method, path, body=None, headers=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None
                                            else None)
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json",
                                              **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read().decode(errors="replace"), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace"), dict(e.headers)

    def raw(self, data: bytes) -> bytes:
        """Sends bytes as they are and returns what comes back before the server closes or is
        quiet for a while."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the server may refuse and close before it has read everything
            out = b""
            try:
                while chunk := s.recv(65536):
                    out += chunk
            except (ConnectionResetError, socket.timeout):
                pass
            return out


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("scan"))
    yield s
    s.stop()


@pytest.fixture(scope="module")
def accounts(server):
    return server.add_user("owner@scan.test"), server.add_user("other@scan.test")


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


# Every route that holds an account's data or spends its credits: none answers without a
# credential. (The public ones: /healthz, /metrics, the sign-in pages and the token endpoint,
# which needs the public client key.)
PRIVATE = [("GET", "/api/credits"), ("GET", "/api/sessions"), ("POST", "/api/scrape-job"),
           ("POST", "/api/parse-resume"), ("POST", "/api/delete-resume"),
           ("POST", "/api/session-start"), ("POST", "/api/session-heartbeat"),
           ("POST", "/api/refresh-deepgram-key"), ("POST", "/api/store-messages"),
           ("POST", "/api/session-end"), ("POST", "/api/detect-question"),
           ("POST", "/api/generate-response"), ("POST", "/api/analyze-screen")]


@pytest.mark.parametrize("method,path", PRIVATE)
def test_no_private_path_answers_without_a_credential(server, method, path):
    body = None if method == "GET" else {}
    for headers in ({}, {"Authorization": "Bearer "}, {"Authorization": "Basic b3duZXI6eA=="},
                    {"x-session-token": "A" * 43}, {"Cookie": "talvora_site=x"}):
        status, text, _ = server.request(method, path, body, headers)
        assert status == 401, (headers, status, text)
    # Nor with the token in the query string, where it would end up in logs.
    status, _, _ = server.request(method, path + "?access_token=x", body)
    assert status == 401


def test_account_pages_and_token_endpoint_refuse_without_their_credentials(server):
    for page in ("/dashboard", "/credits"):
        answer = server.raw(f"GET {page} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                            .encode())
        assert answer.startswith(b"HTTP/1.1 303") and b"/sign-in\r\n" in answer, answer[:300]
    status, _, _ = server.request("POST", "/auth/v1/token?grant_type=password",
                                  {"email": "owner@scan.test", "password": PASSWORD})
    assert status == 401  # no public client key


def test_one_account_never_reaches_anothers_rows(server, accounts):
    owner, other = accounts
    status, body, _ = server.request("POST", "/api/parse-resume",
                                     {"content": "Owner's resume", "file_name": "cv.txt",
                                      "resume_id": "owner-cv"}, bearer(owner))
    assert status == 200, body
    status, body, _ = server.request("POST", "/api/session-start", {
        "mode": "full", "company": "Acme", "job_description": "", "resume_content": "",
        "extra_instructions": "", "language": "en", "client_instance_id": "scan",
        "app_version": "2.2.0"}, bearer(owner))
    assert status == 200, body
    session = json.loads(body)
    attempts = [
        ("/api/delete-resume", {"resume_id": "owner-cv"}),
        ("/api/store-messages", {"session_id": session["session_id"],
                                 "messages": [{"role": "interviewer", "content": "planted",
                                               "question_detected": True}]}),
        ("/api/session-end", {"session_id": session["session_id"], "end_reason": "user_ended"}),
    ]
    for path, body in attempts:
        status, text, _ = server.request("POST", path, body, bearer(other))
        assert status in (403, 404), (path, status, text)
    # The owner's rows are as they were: the session lives, the résumé is there.
    status, body, _ = server.request("POST", "/api/session-heartbeat", {},
                                     {"x-session-token": session["session_token"]})
    assert status == 200 and json.loads(body)["status"] == "active", body
    status, body, _ = server.request("POST", "/api/delete-resume", {"resume_id": "owner-cv"},
                                     bearer(owner))
    assert status == 200, body
    status, body, _ = server.request("GET", "/api/sessions", None, bearer(other))
    assert status == 200 and session["session_id"] not in body


@pytest.mark.parametrize("method,path", [m for m in PRIVATE if m[0] == "POST"]
                         + [("POST", "/auth/v1/token?grant_type=password"),
                            ("POST", "/sign-in")])
def test_oversize_bodies_are_refused_before_they_are_read(server, method, path):
    # An announced 64 MiB body with none of it sent: refused at once, not awaited.
    answer = server.raw(f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
                        f"\r\nContent-Length: {64 << 20}\r\n\r\n".encode())
    assert answer.startswith(b"HTTP/1.1 413"), answer[:200]


@pytest.mark.parametrize("request_bytes,statuses", [
    # A header block over the limit.
    (b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n", (b"431",)),
    # Both framings at once (request smuggling): refused, never read two ways.
    (b"POST /api/credits HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
     (b"400",)),
    # Not HTTP at all.
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(64), (b"400",)),
])
def test_malformed_requests_get_one_refusal(server, request_bytes, statuses):
    answer = server.raw(request_bytes)
    assert any(answer.startswith(b"HTTP/1.1 " + s) for s in statuses) or answer == b"", \
        answer[:200]
    assert answer.count(b"HTTP/1.1 200") == 0, answer[:400]


@pytest.mark.parametrize("path", ["/api/../healthz", "//api/credits", "/API/credits",
                                  "/api/credits/", "/api/%63redits", "/api/credits%00",
                                  "/api/credits;x", "/%2e%2e/etc/passwd"])
def test_path_tricks_reach_no_route(server, path):
    status, _, _ = server.request("GET", path)
    assert status in (400, 404), (path, status)


def test_foreign_origins_get_no_cors_grant(server):
    status, _, headers = server.request("OPTIONS", "/api/credits", None, {
        "Origin": "https://evil.example", "Access-Control-Request-Method": "GET"})
    assert status == 403 and "Access-Control-Allow-Origin" not in headers
    _, _, headers = server.request("GET", "/api/credits", None, {"Origin": "https://evil.example"})
    assert "Access-Control-Allow-Origin" not in headers


# Job-post addresses that must never be fetched with private fetches off: loopback in its many
# spellings, private and link-local ranges (the cloud metadata address), mapped IPv6, other
# schemes, and credentials in the URL aimed at loopback.
@pytest.mark.parametrize("url", [
    "http://127.0.0.1:{port}/sign-in", "http://localhost:{port}/sign-in",
    "http://localhost.:{port}/sign-in", "http://[::1]:{port}/sign-in",
    "http://2130706433:{port}/sign-in", "http://0x7f000001:{port}/sign-in",
    "http://127.1:{port}/sign-in", "http://0.0.0.0:{port}/sign-in",
    "http://[::ffff:127.0.0.1]:{port}/sign-in", "http://[::ffff:7f00:1]:{port}/sign-in",
    "http://user:pass@127.0.0.1:{port}/sign-in", "http://169.254.169.254/latest/meta-data/",
    "http://10.0.0.1/", "http://192.168.1.1/", "http://[fd00::1]/", "http://[fe80::1]/",
    "file:///etc/passwd", "gopher://127.0.0.1:{port}/", "ftp://127.0.0.1/",
    "dict://127.0.0.1:{port}/", "http:///etc/passwd", " http://127.0.0.1:{port}/",
])
def test_job_post_fetches_never_reach_private_addresses(server, accounts, url):
    owner, _ = accounts
    status, body, _ = server.request("POST", "/api/scrape-job",
                                     {"url": url.format(port=server.port)}, bearer(owner))
    answer = json.loads(body)
    assert "error" in answer and not answer.get("jobDescription"), (url, status, body)
    assert '"status"' not in body and "ok" not in answer.get("company", "")


def test_site_pages_send_protective_headers(server):
    status, body, headers = server.request("GET", "/sign-in?redirect=talvora")
    assert status == 200
    assert "Content-Security-Policy" in headers and "X-Frame-Options" in headers
    status, _, _ = server.request("GET", "/sign-in?redirect=https://evil.example")
    assert status == 400  # no open redirect
