"""The backend stand-in's session flows: temporary recognition keys, storing after the end,
faults per endpoint, the sessions list, job-post scraping and résumé copies."""

import base64
import threading
import time
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import recognition_keys
from conftest import request
from test_backend_standin import START, api, bearer, start


def ts(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def session_of(stack, user_email, **fields):
    token = stack.mint(user_email)["access_token"]
    api(stack, "/dev/users", {"email": user_email, "balance": 5})
    body = start(stack, token, **fields).json()
    return token, body, {"x-session-token": body["session_token"]}


def state_of(stack, session_id):
    return next(s for s in api(stack, "/dev/state").json()["sessions"] if s["id"] == session_id)


def test_recognition_keys_are_signed_and_expire(stack, user_email):
    _, session, st = session_of(stack, user_email)
    secret = recognition_keys.secret_for()
    key, expires = session["deepgram_temp_key"], ts(session["deepgram_key_expires_at"])
    assert recognition_keys.check(secret, key, now=expires - 1) is None
    assert recognition_keys.check(secret, key, now=expires) == "expired"
    assert recognition_keys.check("another secret", key, now=expires - 1) == "forged"

    fresh = api(stack, "/api/refresh-deepgram-key", {}, st).json()
    assert fresh["deepgram_temp_key"] != key
    assert recognition_keys.check(secret, fresh["deepgram_temp_key"],
                                  now=ts(fresh["deepgram_key_expires_at"]) - 1) is None
    assert state_of(stack, session["session_id"])["key_refreshes"] == 1


def test_start_body_is_recorded(stack, user_email):
    before = time.time()
    _, session, _ = session_of(stack, user_email, company="Northwind", resume_content="Grace")
    recorded = state_of(stack, session["session_id"])["start_body"]
    assert recorded == {**START, "company": "Northwind", "resume_content": "Grace"}
    posts = api(stack, "/dev/state").json()["requests"]
    post = next(p for p in posts if p["path"] == "/api/session-start" and p["body"] == recorded)
    # with the user's credentials, and when it arrived
    assert post["session_token"] is False and before <= post["at"] <= time.time()


def test_messages_are_stored_for_ten_minutes_after_the_end(stack, user_email):
    _, session, st = session_of(stack, user_email)
    sid = session["session_id"]
    api(stack, "/dev/sessions/end", {"session_id": sid})
    msgs = [{"role": "interviewer", "content": "Last question?", "question_detected": True}]
    assert api(stack, "/api/store-messages", {"session_id": sid, "messages": msgs}, st).status == 200
    # the token serves nothing else once the session has ended
    assert api(stack, "/api/refresh-deepgram-key", {}, st).status == 401
    assert api(stack, "/api/detect-question", {"transcript": "Why?"}, st).status == 401

    with stack.backend.lock:
        stack.backend.sessions[sid].ended -= 601
    assert api(stack, "/api/store-messages", {"session_id": sid, "messages": msgs}, st).status == 401
    assert state_of(stack, sid)["messages"] == msgs


@pytest.fixture
def faults(stack):
    switched = []

    def switch(path, mode, **extra):
        switched.append(path)
        assert api(stack, "/dev/faults", {"path": path, "mode": mode, **extra}).status == 200

    yield switch
    for path in switched:
        api(stack, "/dev/faults", {"path": path, "mode": None})


def test_faults_per_endpoint(stack, user_email, faults):
    _, session, st = session_of(stack, user_email)
    beat = lambda: api(stack, "/api/session-heartbeat", {}, st)  # noqa: E731

    faults("/api/session-heartbeat", "5xx", status=502, times=2)
    assert [beat().status for _ in range(3)] == [502, 502, 200]

    faults("/api/store-messages", "5xx")
    body = {"session_id": session["session_id"], "messages": []}
    assert [api(stack, "/api/store-messages", body, st).status for _ in range(2)] == [503, 503]
    faults("/api/store-messages", None)
    assert api(stack, "/api/store-messages", body, st).status == 200

    faults("/api/session-heartbeat", "stall", seconds=0.2, times=1)
    assert beat().json()["status"] == "active"  # served, after the pause

    faults("/api/session-heartbeat", "ended", times=1)
    assert beat().json()["status"] == "ended"
    assert state_of(stack, session["session_id"])["end_reason"] == "server_ended"


@pytest.mark.parametrize("body", [{"path": "/dev/state", "mode": "5xx"},
                                  {"path": "/api/credits", "mode": "explode"}])
def test_fault_switch_refuses_what_it_cannot_do(stack, body):
    assert api(stack, "/dev/faults", body).status == 400


def test_sessions_list_shows_the_callers_sessions(stack, user_email):
    token, session, st = session_of(stack, user_email, company="Northwind", mode="free")
    msgs = [{"role": "interviewer", "content": "Q", "question_detected": True},
            {"role": "ai_response", "content": "A"}]
    api(stack, "/api/store-messages", {"session_id": session["session_id"], "messages": msgs}, st)
    api(stack, "/api/session-end", {"session_id": session["session_id"], "end_reason": "user_ended"}, st)
    other = stack.mint("someone-else@talvora.test")["access_token"]
    start(stack, other)

    listed = api(stack, "/api/sessions", headers=bearer(token)).json()["sessions"]
    assert len(listed) == 1
    item = listed[0]
    assert set(item) == {"id", "company", "mode", "started_at", "ended_at", "duration_seconds",
                         "ai_requests_count"}
    assert item["id"] == session["session_id"]
    assert (item["company"], item["mode"], item["ai_requests_count"]) == ("Northwind", "free", 1)
    assert ts(item["ended_at"]) >= ts(item["started_at"])
    assert api(stack, "/api/sessions").status == 401


class _Pages(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        body = b"<html><head><title>t</title></head><body>nothing to see</body></html>"
        self.send_response(200 if self.path == "/plain" else 404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def pages():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_scrape_reads_a_job_post_on_loopback(stack):
    auth = bearer(stack.mint()["access_token"])
    res = api(stack, "/api/scrape-job", {"url": stack.backend_url + "/dev/job-post"}, auth).json()
    assert res["company"] == "Northwind Robotics"
    assert res["jobDescription"].startswith("Platform Engineer at Northwind Robotics.\n")
    assert "Run the fleet's build and deploy pipeline in Python and Go." in res["jobDescription"]


@pytest.mark.parametrize("url, error", [
    ("https://jobs.example.com/123", "Only job posts served on this machine"),
    ("not a url", "Please enter a valid job posting URL"),
    ("/missing", "Could not read the job post"),
    ("/plain", None),  # no posting: the page's text, no company
])
def test_scrape_refusals(stack, pages, url, error):
    auth = bearer(stack.mint()["access_token"])
    target = pages + url if url.startswith("/") else url
    res = api(stack, "/api/scrape-job", {"url": target}, auth).json()
    if error:
        assert res["error"].startswith(error)
    else:
        assert res == {"company": "", "jobDescription": "nothing to see"}


def test_resume_copies_are_deleted_by_id(stack, user_email):
    auth = bearer(stack.mint(user_email)["access_token"])
    other_email = "other-" + user_email
    other = bearer(stack.mint(other_email)["access_token"])
    copy = {"content": "Grace Hopper", "file_name": "cv.txt", "resume_id": "r-1"}
    # The page sends a chosen file for extraction, then the extracted text, both under one id.
    upload = {"file_base64": base64.b64encode(b"Grace Hopper").decode(), "mime_type": "text/plain",
              "file_name": "cv.txt", "resume_id": "r-1"}
    assert api(stack, "/api/parse-resume", upload, auth).json() == {"content": "Grace Hopper"}
    assert api(stack, "/api/parse-resume", copy, auth).json() == {"content": "Grace Hopper"}
    api(stack, "/api/parse-resume", {**copy, "resume_id": "r-2"}, auth)
    api(stack, "/api/parse-resume", copy, other)

    def resumes_of(email):
        users = api(stack, "/dev/state").json()["users"]
        return next(u for u in users if u["email"] == email)["resumes"]

    kept = {"file_name": "cv.txt", "content": "Grace Hopper"}
    assert resumes_of(user_email) == [{**kept, "resume_id": i} for i in ("r-1", "r-1", "r-2")]
    assert api(stack, "/api/delete-resume", {"resume_id": "r-1"}, auth).json() == {"deleted": 2}
    assert resumes_of(user_email) == [{**kept, "resume_id": "r-2"}]
    assert resumes_of(other_email) == [{**kept, "resume_id": "r-1"}]
    assert api(stack, "/api/delete-resume", {"resume_id": "r-1"}, auth).status == 404
    assert api(stack, "/api/delete-resume", {}, auth).status == 400
