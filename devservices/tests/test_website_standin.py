from urllib.parse import parse_qs, urlencode, urlsplit

import jwt

from conftest import request


def test_sign_in_form_needs_the_app_redirect(stack):
    ok = request(f"{stack.website_url}/sign-in?redirect=talvora")
    assert ok.status == 200
    assert b'name="email"' in ok.body
    assert request(f"{stack.website_url}/sign-in?redirect=elsewhere").status == 400


def test_sign_in_hands_a_working_token_pair_to_the_app(stack):
    form = urlencode({"email": "grace@talvora.test", "name": "Grace", "redirect": "talvora"})
    res = request(f"{stack.website_url}/sign-in", "POST", raw=form.encode(),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert res.status == 303
    location = res.headers["Location"]
    assert location.startswith("talvora://auth/callback?")
    assert location.encode() in res.body.replace(b"&amp;", b"&")
    query = parse_qs(urlsplit(location).query)
    access, refresh = query["access_token"][0], query["refresh_token"][0]
    claims = jwt.decode(access, stack.secret, algorithms=["HS256"], audience="authenticated")
    assert claims["email"] == "grace@talvora.test"
    assert claims["iss"] == stack.auth_url + "/auth/v1"
    credits = request(f"{stack.backend_url}/api/credits",
                      headers={"Authorization": f"Bearer {access}"})
    assert credits.status == 200
    redeemed = request(f"{stack.auth_url}/auth/v1/token?grant_type=refresh_token", "POST",
                       {"refresh_token": refresh}, {"apikey": stack.anon_key})
    assert redeemed.status == 200


def test_sign_in_rejects_a_missing_email(stack):
    res = request(f"{stack.website_url}/sign-in", "POST",
                  raw=urlencode({"email": "", "redirect": "talvora"}).encode(),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert res.status == 400
    assert "Location" not in res.headers


def test_dev_mint_and_dashboard_pages(stack):
    minted = request(f"{stack.website_url}/dev/mint?email=t@talvora.test&ttl=30").json()
    claims = jwt.decode(minted["access_token"], stack.secret, algorithms=["HS256"],
                        audience="authenticated")
    assert claims["exp"] - claims["iat"] == 30
    assert minted["callback_url"].startswith("talvora://auth/callback?access_token=")
    for path in ("/dashboard", "/dashboard/credits", "/dashboard/sessions/abc"):
        assert request(stack.website_url + path).status == 200
