import base64
import os
import time
from datetime import datetime, timezone

import pytest

import standin
from conftest import request

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e",
                        "fixtures")

START = {
    "mode": "full", "company": "Acme", "job_description": "Build things", "resume_content": "",
    "extra_instructions": "", "language": "en", "client_instance_id": "cid-1",
    "app_version": "2.2.0",
}


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def api(stack, path, body=None, headers=None, method=None):
    return request(stack.backend_url + path, method or ("GET" if body is None else "POST"),
                   body, headers)


def start(stack, token, **fields):
    return api(stack, "/api/session-start", {**START, **fields}, bearer(token))


def test_credits_report_the_account(stack, user_email):
    token = stack.mint(user_email)["access_token"]
    api(stack, "/dev/users", {"email": user_email, "balance": 3,
                              "last_free_session_end": "2026-12-01T10:00:00Z"})
    res = api(stack, "/api/credits", headers={**bearer(token), "Content-Type": "application/json"})
    assert res.status == 200
    assert res.json() == {"balance": 3, "last_free_session_end": "2026-12-01T10:00:00Z"}
    users = api(stack, "/dev/state").json()["users"]
    assert next(u for u in users if u["email"] == user_email)["credits_requests"] == 1


def forged(stack, **overrides):
    now = int(time.time())
    claims = {"iss": stack.auth_url + "/auth/v1", "sub": "u1", "aud": "authenticated",
              "email": "x@talvora.test", "iat": now, "exp": now + 600, **overrides}
    secret = claims.pop("_secret", stack.secret)
    import jwt
    return jwt.encode(claims, secret, algorithm="HS256")


@pytest.mark.parametrize("headers", [
    {},
    {"Authorization": "Basic abc"},
    {"Authorization": "Bearer not.a.jwt"},
    "expired",
    "wrong-secret",
    "wrong-issuer",
    "no-exp",
    {"x-session-token": "unknown-session"},
], ids=["none", "basic", "garbage", "expired", "wrong-secret", "wrong-issuer", "no-exp",
        "unknown-session"])
def test_bad_credentials_are_unauthorized(stack, headers):
    if headers == "expired":
        headers = bearer(stack.mint(ttl=-5)["access_token"])
    elif headers == "wrong-secret":
        headers = bearer(forged(stack, _secret="other-secret"))
    elif headers == "wrong-issuer":
        headers = bearer(forged(stack, iss="http://127.0.0.1:1/auth/v1"))
    elif headers == "no-exp":
        token = forged(stack)
        import jwt
        claims = jwt.decode(token, options={"verify_signature": False})
        claims.pop("exp")
        headers = bearer(jwt.encode(claims, stack.secret, algorithm="HS256"))
    assert api(stack, "/api/credits", headers=headers).status == 401
    assert api(stack, "/api/detect-question", {"transcript": "What?"}, headers).status == 401


def test_session_lifecycle_uses_the_session_token(stack, user_email):
    token = stack.mint(user_email)["access_token"]
    api(stack, "/dev/users", {"email": user_email, "balance": 2})
    res = start(stack, token)
    assert res.status == 200
    session = res.json()
    assert set(session) == {"session_id", "deepgram_temp_key", "deepgram_key_expires_at",
                            "hard_end_at", "paid_until", "session_token", "tone_profile"}
    st = {"x-session-token": session["session_token"]}

    credits = api(stack, "/api/credits", headers=st).json()
    assert credits["balance"] == 1  # the first block is charged at the start
    beat = api(stack, "/api/session-heartbeat", {}, st)
    assert beat.status == 200 and beat.json()["status"] == "active"
    key = api(stack, "/api/refresh-deepgram-key", {}, st).json()
    assert key["deepgram_temp_key"] and key["deepgram_key_expires_at"]

    msgs = [{"role": "interviewer", "content": "Why us?", "question_detected": True},
            {"role": "ai_response", "content": "Because."}]
    assert api(stack, "/api/store-messages",
               {"session_id": session["session_id"], "messages": msgs}, st).status == 200
    assert api(stack, "/api/store-messages",
               {"session_id": "someone-elses", "messages": msgs}, st).status == 403
    assert api(stack, "/api/store-messages",
               {"session_id": session["session_id"], "messages": [{"role": "x"}]}, st).status == 400

    assert api(stack, "/api/session-end", {"session_id": session["session_id"],
                                           "end_reason": "user_ended"}, st).status == 200
    # an ended session's token no longer identifies anyone, except to learn that it ended
    assert api(stack, "/api/credits", headers=st).status == 401
    assert api(stack, "/api/session-heartbeat", {}, st).json()["status"] == "ended"
    state = api(stack, "/dev/state").json()
    stored = next(s for s in state["sessions"] if s["id"] == session["session_id"])
    assert stored["messages"] == msgs and stored["end_reason"] == "user_ended"


def test_session_start_refusals(stack, user_email):
    token = stack.mint(user_email)["access_token"]
    api(stack, "/dev/users", {"email": user_email, "balance": 0})
    broke = start(stack, token)
    assert broke.status == 402
    assert broke.json()["error"]["message"] == "Not enough credits"

    recent = datetime.now(timezone.utc).isoformat()
    api(stack, "/dev/users", {"email": user_email, "last_free_session_end": recent})
    cooling = start(stack, token, mode="free")
    assert cooling.status == 403
    assert "cooldown" in cooling.json()["error"]["message"]

    missing = dict(START)
    missing.pop("client_instance_id")
    assert api(stack, "/api/session-start", missing, bearer(token)).status == 400


def test_free_session_end_starts_the_cooldown(stack, user_email):
    token = stack.mint(user_email)["access_token"]
    session = start(stack, token, mode="free").json()
    api(stack, "/api/session-end", {"session_id": session["session_id"], "end_reason": "user_ended"},
        {"x-session-token": session["session_token"]})
    credits = api(stack, "/api/credits", headers=bearer(token)).json()
    assert credits["last_free_session_end"] is not None
    assert start(stack, token, mode="free").status == 403


def test_key_refresh_is_rate_limited(stack, user_email):
    token = stack.mint(user_email)["access_token"]
    st = {"x-session-token": start(stack, token).json()["session_token"]}
    statuses = [api(stack, "/api/refresh-deepgram-key", {}, st).status for _ in range(6)]
    assert statuses == [200] * 5 + [429]


def test_post_bodies_must_be_json(stack):
    token = stack.mint()["access_token"]
    res = request(stack.backend_url + "/api/detect-question", "POST", raw=b"transcript=hi",
                  headers={**bearer(token), "Content-Type": "text/plain"})
    assert res.status == 415


def read_chunks(url, body, headers):
    import http.client
    from urllib.parse import urlsplit
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    import json
    conn.request("POST", parts.path, json.dumps(body), {**headers, "Content-Type": "application/json"})
    res = conn.getresponse()
    assert res.status == 200
    assert res.getheader("Transfer-Encoding") == "chunked"
    chunks = []
    while True:
        piece = res.read1(64)
        if not piece:
            break
        chunks.append(piece)
    conn.close()
    return chunks


def test_answers_stream_as_plain_utf8_text(stack):
    token = stack.mint()["access_token"]
    chunks = read_chunks(stack.backend_url + "/api/generate-response",
                         {"transcription": "Why this role?", "conversation_history": []},
                         bearer(token))
    text = b"".join(chunks).decode("utf-8")
    assert "Why this role?" in text and "“" in text
    # multi-byte characters are split between chunks, as a real stream may do
    assert any(_splits_a_character(c) for c in chunks)

    # screenshots: test_interview_standin.py


def _splits_a_character(chunk):
    try:
        chunk.decode("utf-8")
        return False
    except UnicodeDecodeError:
        return True


def test_detect_question_and_parse_resume(stack):
    auth = bearer(stack.mint()["access_token"])
    assert api(stack, "/api/detect-question",
               {"transcript": "Hello there. Tell me about yourself"}, auth).json() == {
        "isQuestion": True, "question": "Tell me about yourself"}
    assert api(stack, "/api/detect-question", {"transcript": "I like tea."}, auth).json()[
        "isQuestion"] is False
    txt = base64.b64encode("Ada — engineer".encode()).decode()
    res = api(stack, "/api/parse-resume",
              {"file_base64": txt, "mime_type": "text/plain", "file_name": "cv.txt"}, auth)
    assert res.json() == {"content": "Ada — engineer"}
    # an ordinary (compressed) PDF, made by groff: tests/e2e/fixtures/make_fixtures.sh
    with open(os.path.join(FIXTURES, "resume.pdf"), "rb") as f:
        pdf = f.read()
    res = api(stack, "/api/parse-resume", {"file_base64": base64.b64encode(pdf).decode(),
                                           "mime_type": "application/pdf", "file_name": "cv.pdf"}, auth)
    assert res.json()["content"].startswith("Grace Hopper\nSenior software engineer.")
    broken = api(stack, "/api/parse-resume", {"file_base64": base64.b64encode(b"%PDF-1.4 no").decode(),
                                              "mime_type": "application/pdf", "file_name": "x.pdf"}, auth)
    assert broken.status == 422
    odd = api(stack, "/api/parse-resume", {"file_base64": txt, "mime_type": "image/png",
                                           "file_name": "cv.png"}, auth)
    assert odd.status == 415 and odd.json()["error"]["message"]


@pytest.mark.parametrize("origin, allowed", [
    ("app://main", True), ("http://localhost:5173", True), ("https://evil.example", False)])
def test_cors_preflight(stack, origin, allowed):
    res = request(stack.backend_url + "/api/credits", "OPTIONS", headers={
        "Origin": origin, "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "content-type, x-session-token"})
    if allowed:
        assert res.status == 204
        assert res.headers["Access-Control-Allow-Origin"] == origin
        allowed_headers = res.headers["Access-Control-Allow-Headers"].lower()
        for name in ("content-type", "authorization", "x-session-token", "apikey"):
            assert name in allowed_headers
    else:
        assert res.status == 403
        assert "Access-Control-Allow-Origin" not in res.headers


def test_stand_ins_refuse_non_loopback_addresses():
    with pytest.raises(ValueError):
        standin.StandinServer("0.0.0.0", 0, standin.JsonHandler)
