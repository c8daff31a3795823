import jwt
import pytest

import standin
from conftest import request


def refresh(stack, refresh_token, apikey="__default__", grant="refresh_token", headers=None):
    hdrs = {"Content-Type": "application/json", **(headers or {})}
    if apikey == "__default__":
        apikey = stack.anon_key
    if apikey is not None:
        hdrs["apikey"] = apikey
    return request(f"{stack.auth_url}/auth/v1/token?grant_type={grant}", "POST",
                   {"refresh_token": refresh_token}, hdrs)


def test_refresh_issues_signed_tokens_for_the_same_user(stack):
    pair = stack.mint("ada@talvora.test", "Ada Lovelace")
    res = refresh(stack, pair["refresh_token"])
    assert res.status == 200
    body = res.json()
    claims = jwt.decode(body["access_token"], stack.secret, algorithms=["HS256"],
                        audience="authenticated")
    assert claims["iss"] == stack.auth_url + "/auth/v1"
    assert claims["sub"] == standin.user_id_for("ada@talvora.test")
    assert claims["email"] == "ada@talvora.test"
    assert claims["user_metadata"]["full_name"] == "Ada Lovelace"
    assert claims["exp"] > claims["iat"]
    assert body["refresh_token"] != pair["refresh_token"]
    # the rotated refresh token works in turn
    assert refresh(stack, body["refresh_token"]).status == 200


@pytest.mark.parametrize("apikey, message", [
    (None, "No API key found in request"),
    ("wrong-key", "Invalid API key"),
])
def test_refresh_without_the_anon_key_is_unauthorized(stack, apikey, message):
    pair = stack.mint()
    res = refresh(stack, pair["refresh_token"], apikey=apikey)
    assert res.status == 401
    assert res.json()["message"] == message
    # the refused request did not use up the token
    assert refresh(stack, pair["refresh_token"]).status == 200


def test_refresh_token_can_be_redeemed_once(stack):
    pair = stack.mint()
    assert refresh(stack, pair["refresh_token"]).status == 200
    again = refresh(stack, pair["refresh_token"])
    assert again.status == 400
    assert again.json()["error_code"] == "refresh_token_already_used"


def test_unknown_or_foreign_refresh_tokens_are_refused(stack):
    foreign = standin.mint_refresh_token("another-secret", "eve@talvora.test")
    for token in ("not-a-token", foreign):
        res = refresh(stack, token)
        assert res.status == 400
        assert res.json()["error_code"] == "refresh_token_not_found"


def test_bad_grant_and_bad_body_are_refused(stack):
    pair = stack.mint()
    assert refresh(stack, pair["refresh_token"], grant="password").status == 400
    res = request(f"{stack.auth_url}/auth/v1/token?grant_type=refresh_token", "POST",
                  raw=b"refresh_token=x",
                  headers={"apikey": stack.anon_key, "Content-Type": "text/plain"})
    assert res.status == 400
    assert res.json()["error_code"] == "bad_json"
