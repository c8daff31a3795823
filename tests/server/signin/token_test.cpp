// The token endpoint: refusals in the shape the app's client and the stand-in use, rotation with
// reuse detection, password sign-in that does not tell unknown accounts from wrong passwords,
// limits counted before any hashing, and access tokens the page can read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/sodium.hpp"
#include "fixture.hpp"
#include "support/stderr_capture.hpp"

namespace talvora::test {
namespace {

namespace srv = talvora::server;
using nlohmann::json;

// The one password the tests sign in with; it is also among the secrets looked for in the logs.
constexpr const char* password = "correct horse battery";

// One malformed request and the refusal it must get: the status, the text under the given key, and
// for GoTrue-shaped answers the error code.
struct Refused {
  const char* name;
  std::string target;
  HeaderList headers;
  std::string body;
  int status;
  const char* field;  // "msg" (GoTrue) or "message" (the gateway's key check)
  const char* text;
  const char* error_code;  // null for the gateway's answers
};

TEST(SignInTokenEndpoint, RefusesMalformedRequestsAsTheStandInDoes) {
  SignInServer s;
  s.add_user("ann@example.test", password);
  const HeaderList good = {{"apikey", "test-anon-key"}, {"Content-Type", "application/json"}};
  const std::string refresh = "/auth/v1/token?grant_type=refresh_token";
  const std::string pass = "/auth/v1/token?grant_type=password";
  // A token of plausible length that matches nothing. It gets the same answer as "nope", so the
  // reply does not say whether a token was malformed or just unknown.
  const std::string well_formed_unknown(43, 'A');
  const Refused cases[] = {
      {"no apikey",
       refresh,
       {{"Content-Type", "application/json"}},
       R"({"refresh_token":"x"})",
       401,
       "message",
       "No API key found in request",
       nullptr},
      {"wrong apikey",
       refresh,
       {{"apikey", "test-anon-kez"}, {"Content-Type", "application/json"}},
       R"({"refresh_token":"x"})",
       401,
       "message",
       "Invalid API key",
       nullptr},
      {"unknown grant", "/auth/v1/token?grant_type=pkce", good, "{}", 400, "msg",
       "unsupported_grant_type", "unsupported_grant_type"},
      {"no grant", "/auth/v1/token", good, "{}", 400, "msg", "unsupported_grant_type",
       "unsupported_grant_type"},
      {"broken JSON", refresh, good, R"({"refresh_token":)", 400, "msg",
       "Could not parse request body as JSON", "bad_json"},
      {"duplicate member", refresh, good, R"({"refresh_token":"a","refresh_token":"b"})", 400,
       "msg", "Could not parse request body as JSON", "bad_json"},
      {"not JSON content",
       refresh,
       {{"apikey", "test-anon-key"}, {"Content-Type", "text/plain"}},
       R"({"refresh_token":"x"})",
       400,
       "msg",
       "Could not parse request body as JSON",
       "bad_json"},
      {"empty body", refresh, good, "", 400, "msg", "Could not parse request body as JSON",
       "bad_json"},
      {"no refresh token", refresh, good, "{}", 400, "msg", "Refresh Token is required",
       "validation_failed"},
      {"refresh token not text", refresh, good, R"({"refresh_token":5})", 400, "msg",
       "Refresh Token is required", "validation_failed"},
      {"garbage refresh token", refresh, good, R"({"refresh_token":"nope"})", 400, "msg",
       "Invalid Refresh Token: Refresh Token Not Found", "refresh_token_not_found"},
      {"unknown refresh token", refresh, good, json{{"refresh_token", well_formed_unknown}}.dump(),
       400, "msg", "Invalid Refresh Token: Refresh Token Not Found", "refresh_token_not_found"},
      {"no password", pass, good, R"({"email":"ann@example.test"})", 400, "msg",
       "An email and a password are required", "validation_failed"},
      {"no email", pass, good, json{{"password", password}}.dump(), 400, "msg",
       "An email and a password are required", "validation_failed"},
  };
  // Every case must come back as a JSON object. The error code and the numeric code field are
  // checked only when the case gives an error code, and code must equal the HTTP status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = s.call("POST", c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    json body = SignInServer::json(reply);
    ASSERT_TRUE(body.is_object()) << reply.body;
    // value() falls back to an empty string, so a missing key fails against the expected text.
    EXPECT_EQ(body.value(c.field, ""), c.text);
    if (c.error_code) {
      EXPECT_EQ(body.value("error_code", ""), c.error_code);
      EXPECT_EQ(body.value("code", 0), c.status);
    }
  }
  // No case reached hashing, not even the ones naming a real account, which shows these checks run
  // before any password work.
  EXPECT_EQ(s.accounts->password_checks(), 0u) << "a malformed request hashed a password";
}

TEST(SignInTokenEndpoint, RotatesRefreshTokensAndRevokesTheFamilyOnReuse) {
  SignInServer s;
  // Collects what the server logs during the test; it is scanned at the end for secrets.
  StderrCapture logs;
  auto user = s.add_user("ann@example.test", password, "Ann Example");
  // Mixed case and a trailing space in the address still sign in, and the user object returns the
  // address lowercased.
  Reply first = s.token("password", {{"email", "Ann@Example.test "}, {"password", password}});
  ASSERT_EQ(first.status, 200) << first.body;
  json a = SignInServer::json(first);
  EXPECT_EQ(first.header("Cache-Control"), "no-store");

  // The stand-in's shape, field by field.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(a["token_type"], "bearer");
  EXPECT_EQ(a["expires_in"], test_access_ttl);
  // A 60-second tolerance covers the gap between this clock reading and the server's.
  EXPECT_NEAR(a["expires_at"].get<double>(), double(now + test_access_ttl), 60.0);
  EXPECT_EQ(a["user"]["id"], user.id);
  EXPECT_EQ(a["user"]["email"], "ann@example.test");
  EXPECT_EQ(a["user"]["aud"], "authenticated");
  EXPECT_EQ(a["user"]["user_metadata"],
            (json{{"email", "ann@example.test"}, {"full_name", "Ann Example"}}));

  // Redeeming a refresh token returns a new one for the same user.
  Reply second = s.token("refresh_token", {{"refresh_token", a["refresh_token"]}});
  ASSERT_EQ(second.status, 200) << second.body;
  json b = SignInServer::json(second);
  EXPECT_NE(b["refresh_token"], a["refresh_token"]);
  EXPECT_EQ(b["user"]["id"], user.id);

  // The first token again: someone else redeemed a copy. Refused, and the family with it.
  Reply reused = s.token("refresh_token", {{"refresh_token", a["refresh_token"]}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(SignInServer::json(reused)["error_code"], "refresh_token_already_used");
  // After the reuse, even the newest token of that family is gone, reported as not found.
  Reply newer = s.token("refresh_token", {{"refresh_token", b["refresh_token"]}});
  EXPECT_EQ(newer.status, 400) << "the rotated successor still works after a reuse";
  EXPECT_EQ(SignInServer::json(newer)["error_code"], "refresh_token_not_found");

  // A new sign-in is a new family, untouched by the other's revocation.
  json c = SignInServer::json(
      s.token("password", {{"email", "ann@example.test"}, {"password", password}}));
  // The second sign-in's token still redeems, so revocation touched only the first family.
  EXPECT_EQ(s.token("refresh_token", {{"refresh_token", c["refresh_token"]}}).status, 200);

  // None of the password, the access token or either refresh token may appear in the captured
  // output.
  for (const std::string& secret :
       {std::string(password), a["refresh_token"].get<std::string>(),
        a["access_token"].get<std::string>(), b["refresh_token"].get<std::string>()}) {
    EXPECT_FALSE(logs.contains(secret)) << "a secret reached the log";
  }
}

TEST(SignInTokenEndpoint, AccessTokensVerifyAndCarryWhatThePageReads) {
  SignInServer s;
  auto user = s.add_user("bo@example.test", password, "Bo");
  json a = SignInServer::json(
      s.token("password", {{"email", "bo@example.test"}, {"password", password}}));
  json b = SignInServer::json(s.token("refresh_token", {{"refresh_token", a["refresh_token"]}}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The same checks run on the token from sign-in and on the one from a refresh.
  for (const json* pair : {&a, &b}) {
    const std::string access = (*pair)["access_token"];
    // Verified against the current time in seconds, using the signer the server itself holds.
    auto claims = s.tokens->verify(access, now);
    ASSERT_TRUE(claims.has_value()) << claims.error().message;
    EXPECT_EQ(claims->user_id, user.id);
    EXPECT_EQ(claims->email, "bo@example.test");
    EXPECT_EQ(claims->full_name, "Bo");
    // The lifetime is exactly the fixture's 900 seconds, and the body's expires_at matches the
    // claim.
    EXPECT_EQ(claims->expires_at - claims->issued_at, test_access_ttl);
    EXPECT_EQ(claims->expires_at, (*pair)["expires_at"]);

    // What the page decodes without checking.
    auto first_dot = access.find('.');
    auto payload = srv::auth::base64url_decode(
        access.substr(first_dot + 1, access.rfind('.') - first_dot - 1));
    ASSERT_TRUE(payload.has_value());
    json p = json::parse(*payload);
    // The fixture's issuer with /auth/v1 added.
    EXPECT_EQ(p["iss"], "http://127.0.0.1:8789/auth/v1");
    EXPECT_EQ(p["sub"], user.id);
    EXPECT_EQ(p["aud"], "authenticated");
    EXPECT_EQ(p["role"], "authenticated");
    EXPECT_EQ(p["user_metadata"]["email"], "bo@example.test");
    EXPECT_EQ(p["user_metadata"]["full_name"], "Bo");
  }
  // One sign-in, one session id, across its refreshes.
  auto first = s.tokens->verify(a["access_token"].get<std::string>(), now);
  auto second = s.tokens->verify(b["access_token"].get<std::string>(), now);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->session_id.empty());
  // Both verified tokens carry the same non-empty session id, so a refresh continues the sign-in's
  // session.
  EXPECT_EQ(first->session_id, second->session_id);
}

TEST(SignInTokenEndpoint, PasswordGrantDoesNotTellUnknownAccountsFromWrongPasswords) {
  SignInServer s;
  auto dee = s.add_user("dee@example.test", password);
  s.add_user("eve@example.test", password);
  // Eve signs in while still enabled, so her refresh token can be tried after she is disabled.
  json before_disable = SignInServer::json(
      s.token("password", {{"email", "eve@example.test"}, {"password", password}}));
  auto eve = srv::store::users::find_by_email(*s.db, "eve@example.test");
  ASSERT_TRUE(eve.has_value());
  ASSERT_TRUE(srv::store::users::disable(*s.db, eve->id, s.services->now_ms()).has_value());

  // Each e-mail is tried at most twice in total here, under the per-e-mail burst of 3, so no case
  // is cut off by the limits.
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    int status;
    const char* error_code;
  } cases[] = {
      {"good", "dee@example.test", password, 200, nullptr},
      {"wrong password", "dee@example.test", "wrong horse battery", 400, "invalid_credentials"},
      {"unknown e-mail", "nobody@example.test", password, 400, "invalid_credentials"},
      {"disabled", "eve@example.test", password, 400, "user_banned"},
  };
  // Kept so the two refusals can be compared byte for byte.
  std::string wrong_body, unknown_body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checks = s.accounts->password_checks();
    Reply reply = s.token("password", {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Every attempt that passed the limits did the same hashing work, account or not.
    EXPECT_EQ(s.accounts->password_checks(), checks + 1);
    if (c.error_code) {
      EXPECT_EQ(SignInServer::json(reply)["error_code"], c.error_code);
    }
    if (std::string(c.name) == "wrong password") wrong_body = reply.body;
    if (std::string(c.name) == "unknown e-mail") unknown_body = reply.body;
    // Only the good case signs in, and it signs in as dee.
    if (c.status == 200) {
      EXPECT_EQ(SignInServer::json(reply)["user"]["id"], dee.id);
    }
  }
  // A wrong password and an unknown address give identical bodies, so the answer does not reveal
  // whether the account exists.
  EXPECT_EQ(wrong_body, unknown_body);
  // Disabling revoked the sign-in made before.
  EXPECT_EQ(s.token("refresh_token", {{"refresh_token", before_disable["refresh_token"]}}).status,
            400);
}

// Runs once with the per-e-mail burst at 3 and once with the per-address burst at 3. The other
// limit is raised to 50, so only one limit can bite.
TEST(SignInTokenEndpoint, LimitsRefuseBeforeAnyHashing) {
  struct Case {
    const char* name;
    double email_burst;
    double address_burst;
    bool same_email;
  } cases[] = {
      {"one e-mail", 3, 50, true},
      {"one address, many e-mails", 50, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quick_options();
    options.per_email.burst = c.email_burst;
    options.per_address.burst = c.address_burst;
    SignInServer s(options);
    s.add_user("fay@example.test", password);
    // Three wrong attempts, each within the burst, so each is hashed and the count reaches 3.
    for (int i = 0; i < 3; ++i) {
      const std::string email =
          c.same_email ? "fay@example.test" : "fay" + std::to_string(i) + "@example.test";
      EXPECT_EQ(s.token("password", {{"email", email}, {"password", "wrong horse battery"}}).status,
                400);
    }
    const auto checks = s.accounts->password_checks();
    EXPECT_EQ(checks, 3u);
    // Over the limit: refused even with the right password, and nothing hashed.
    Reply limited = s.token("password", {{"email", "fay@example.test"}, {"password", password}});
    EXPECT_EQ(limited.status, 429) << limited.body;
    EXPECT_EQ(SignInServer::json(limited)["error_code"], "over_request_rate_limit");
    // A missing Retry-After is read as 0, so it fails the check instead of making stoi throw.
    EXPECT_GE(
        std::stoi(limited.header("Retry-After").empty() ? "0" : limited.header("Retry-After")), 1);
    // The count is unchanged: the limit was checked before hashing.
    EXPECT_EQ(s.accounts->password_checks(), checks);
  }
}

// The port is dropped, and so are the brackets around an IPv6 address.
TEST(SignInTokenEndpoint, ClientAddressDropsThePort) {
  EXPECT_EQ(srv::signin::client_address("192.0.2.1:5000"), "192.0.2.1");
  EXPECT_EQ(srv::signin::client_address("[::1]:5000"), "::1");
  EXPECT_EQ(srv::signin::client_address("[2001:db8::1]:443"), "2001:db8::1");
}

}  // namespace
}  // namespace talvora::test
