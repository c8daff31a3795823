// The web site: the sign-in form hands working tokens to the app, the browser's cookie opens the
// account's pages, form posts from elsewhere are refused, and what users typed is shown escaped.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "http/request.hpp"
#include "site/browser.hpp"
#include "site/html.hpp"
#include "site/routes.hpp"
#include "store/usage.hpp"
#include "support/stderr_capture.hpp"

namespace talvora::test {
namespace {

namespace srv = talvora::server;

// The password every user here is created with.
constexpr const char* password = "correct horse battery";

// A sign-in form body with both fields URL-encoded. extra goes on unchanged, so it must start with
// &.
std::string form(const std::string& email, const std::string& pass, const std::string& extra = "") {
  return "email=" + srv::site::url_encode(email) + "&password=" + srv::site::url_encode(pass) +
         extra;
}

// The cookie pair ("talvora_site=…") a Set-Cookie header sets.
std::string cookie_of(const Reply& reply) {
  // The part before the first ';' is the name=value pair; with no Set-Cookie header the result is
  // empty.
  std::string set = reply.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// Each test gets its own server and database.
class SiteTest : public ::testing::Test {
 protected:
  Reply post_sign_in(const std::string& body, HeaderList headers = {}) {
    // Only the content type is added. Callers choose whether to send Origin or Referer, and some
    // posts here send neither.
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return s.call("POST", "/sign-in", headers, body);
  }
  // Signs the browser in; its cookie.
  std::string browser_cookie(const std::string& email) {
    // Posts with the site's own Origin so the cross-site check passes; without a redirect field,
    // it lands on /dashboard.
    Reply reply = post_sign_in(form(email, password), {{"Origin", s.origin()}});
    EXPECT_EQ(reply.status, 303) << reply.body;
    EXPECT_EQ(reply.header("Location"), "/dashboard");
    return cookie_of(reply);
  }

  SignInServer s;
};

TEST_F(SiteTest, SignInForTheAppRedirectsWithTokensThatWork) {
  StderrCapture logs;
  auto user = s.add_user("ann@example.test", password, "Ann", 7);
  Reply page = s.call("GET", "/sign-in?redirect=talvora");
  EXPECT_EQ(page.status, 200);
  // The redirect target is echoed into the form as a hidden field.
  EXPECT_NE(page.body.find("name=\"redirect\" value=\"talvora\""), std::string::npos);
  EXPECT_EQ(page.body.find("src="), std::string::npos) << "the form loads something from elsewhere";
  // Not even the text http appears, so the page names no absolute URL.
  EXPECT_EQ(page.body.find("http"), std::string::npos);

  Reply done = post_sign_in(form("ann@example.test", password, "&redirect=talvora"),
                            {{"Origin", s.origin()}});
  ASSERT_EQ(done.status, 303) << done.body;
  const std::string location = done.header("Location");
  // With redirect=talvora, the 303 points at the app's callback and carries the tokens in its
  // query.
  ASSERT_TRUE(location.starts_with("talvora://auth/callback?access_token=")) << location;
  std::string path;
  srv::http::Query query;
  // Splits the callback into its path and its query parameters.
  srv::http::split_target(location, path, query);
  EXPECT_EQ(path, "talvora://auth/callback");
  ASSERT_TRUE(query.contains("access_token") && query.contains("refresh_token"));
  EXPECT_NE(done.body.find("id=\"open-app\""), std::string::npos);

  // now_ms is in milliseconds, while the verifier takes seconds.
  auto claims = s.tokens->verify(query["access_token"], s.services->now_ms() / 1000);
  ASSERT_TRUE(claims.has_value()) << claims.error().message;
  EXPECT_EQ(claims->user_id, user.id);
  Reply refreshed = s.token("refresh_token", {{"refresh_token", query["refresh_token"]}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;

  // The browser is signed in too; its cookie is for the site alone.
  const std::string set = done.header("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos);
  // The fixture's public URL is plain HTTP, so no Secure flag is expected.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "Secure on a plain-HTTP site";
  const std::string cookie = cookie_of(done);
  Reply dashboard = s.call("GET", "/dashboard", {{"Cookie", cookie}});
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("ann@example.test"), std::string::npos);
  EXPECT_NE(dashboard.body.find("<strong id=\"credits\">7</strong>"), std::string::npos);
  // The cookie's value after '='. The token endpoint must refuse it, so the site's sign-in cannot
  // be used as the app's.
  const std::string cookie_token = cookie.substr(cookie.find('=') + 1);
  EXPECT_EQ(s.token("refresh_token", {{"refresh_token", cookie_token}}).status, 400)
      << "the site's cookie redeems at the token endpoint";
  for (const std::string& secret :
       {std::string(password), query["access_token"], query["refresh_token"], cookie_token}) {
    EXPECT_FALSE(logs.contains(secret)) << "a secret reached the log";
  }
}

// The dashboard shows each session's tokens and recognition time, the account's totals (with the
// tokens of requests made outside a session) and its budget, and says when the budget is used up.
TEST_F(SiteTest, DashboardShowsUsagePerSessionAndTheAccountsTotals) {
  // Three credits; the session's times start an hour before now.
  auto user = s.add_user("eve@example.test", password, std::nullopt, 3);
  const std::int64_t t0 = s.services->now_ms() - 3'600'000;
  auto started = srv::store::sessions::start(
      *s.db,
      {.user_id = user.id, .mode = "full", .setup = {.company = "Northwind"}, .token_hash = "h1"},
      srv::store::SessionRules{}, t0);
  ASSERT_TRUE(started.has_value());
  const std::string id = started->id;
  // A recognition key from t0 for 600 s, but the session ends at t0 + 305 s; the page shows 5:05,
  // which is 305 s.
  ASSERT_TRUE(srv::store::recognition_keys::add(*s.db, id, std::nullopt, t0, t0 + 600'000));
  ASSERT_TRUE(srv::store::sessions::end(*s.db, user.id, id, "user_ended", t0 + 305'000));
  // 120 in and 30 out inside the session, then 1000 in and 50 out outside any session: totals of
  // 1120 in, 80 out and 1200 overall.
  ASSERT_TRUE(srv::store::usage::record_tokens(*s.db, user.id, std::string_view(id),
                                               "/api/generate-response", {120, 30}, t0));
  ASSERT_TRUE(srv::store::usage::record_tokens(*s.db, user.id, std::nullopt, "/api/analyze-screen",
                                               {1000, 50}, t0));
  const std::string cookie = browser_cookie("eve@example.test");

  const struct {
    std::optional<std::int64_t> budget;
    const char* shown;
    bool used_up;
  } cases[] = {
      {std::nullopt, "none", false}, {5000, "5000 tokens", false}, {1200, "1200 tokens", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(srv::store::usage::set_budget(*s.db, user.id, c.budget, t0));
    Reply page = s.call("GET", "/dashboard", {{"Cookie", cookie}});
    ASSERT_EQ(page.status, 200);
    const std::string& html = page.body;
    // The session's row shows only its own 120 and 30; the 1000 and 50 made outside it appear in
    // the totals alone.
    EXPECT_NE(html.find("<td>120</td><td>30</td><td>5:05</td></tr>"), std::string::npos) << html;
    EXPECT_NE(html.find("<strong id=\"tokens-total\">1200</strong>"), std::string::npos) << html;
    EXPECT_NE(html.find("<span id=\"tokens-in\">1120</span>"), std::string::npos);
    EXPECT_NE(html.find("<span id=\"tokens-out\">80</span>"), std::string::npos);
    EXPECT_NE(html.find("<strong id=\"recognition-time\">5:05</strong>"), std::string::npos);
    EXPECT_NE(html.find(std::string("<span id=\"token-budget\">") + c.shown + "</span>"),
              std::string::npos)
        << c.shown;
    EXPECT_EQ(html.find("budget is used up") != std::string::npos, c.used_up) << c.shown;
  }
}

TEST_F(SiteTest, FormPostsFromElsewhereAreRefused) {
  s.add_user("bo@example.test", password);
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
  } cases[] = {
      {"foreign Origin", {{"Origin", "https://evil.example"}}, 403},
      {"opaque Origin", {{"Origin", "null"}}, 403},
      {"foreign Referer", {{"Referer", "https://evil.example/page"}}, 403},
      {"look-alike Origin", {{"Origin", s.origin() + ".evil.example"}}, 403},
      {"this site's Referer", {{"Referer", s.origin() + "/sign-in"}}, 303},
      {"this site's Origin", {{"Origin", s.origin()}}, 303},
  };
  // Origin and Referer are compared as whole origins: the look-alike starts with this site's
  // origin yet is refused, and null counts as foreign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post_sign_in(form("bo@example.test", password, "&redirect=talvora"), c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A refused post neither redirects nor sets a cookie.
    if (c.status == 403) {
      EXPECT_TRUE(reply.header("Location").empty());
      EXPECT_TRUE(reply.header("Set-Cookie").empty());
    }
  }
  // Signing out needs the form's token as well as this site's origin.
  const std::string cookie = browser_cookie("bo@example.test");
  Reply dashboard = s.call("GET", "/dashboard", {{"Cookie", cookie}});
  // The sign-out token is read from the dashboard's hidden csrf field, up to the next quote.
  const auto at = dashboard.body.find("name=\"csrf\" value=\"");
  ASSERT_NE(at, std::string::npos) << dashboard.body;
  const auto start = at + std::string("name=\"csrf\" value=\"").size();
  const std::string csrf = dashboard.body.substr(start, dashboard.body.find('"', start) - start);
  const HeaderList as_form = {{"Cookie", cookie},
                              {"Content-Type", "application/x-www-form-urlencoded"}};
  HeaderList foreign = as_form;
  foreign.emplace_back("Origin", "https://evil.example");
  // The right token from a foreign Origin is refused, and so is a wrong token of 64 zeros from
  // this site.
  EXPECT_EQ(s.call("POST", "/sign-out", foreign, "csrf=" + csrf).status, 403);
  EXPECT_EQ(s.call("POST", "/sign-out", as_form, "csrf=" + std::string(64, '0')).status, 403);
  EXPECT_EQ(s.call("GET", "/dashboard", {{"Cookie", cookie}}).status, 200)
      << "a refused sign-out signed out";
  Reply out = s.call("POST", "/sign-out", as_form, "csrf=" + csrf);
  EXPECT_EQ(out.status, 303);
  // Max-Age=0 tells the browser to drop the cookie.
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The old cookie then redirects to sign-in, so signing out ended the session on the server, not
  // only in the browser.
  EXPECT_EQ(s.call("GET", "/dashboard", {{"Cookie", cookie}}).header("Location"), "/sign-in")
      << "the cookie still signs in after sign-out";
}

TEST_F(SiteTest, AccountPagesNeedAValidCookie) {
  auto user = s.add_user("cy@example.test", password);
  const std::string cookie = browser_cookie("cy@example.test");
  // /sign-out by GET behaves like the pages: a redirect without a valid cookie, and 200 with one.
  for (const char* path : {"/dashboard", "/credits", "/dashboard/credits", "/sign-out"}) {
    SCOPED_TRACE(path);
    // No cookie, a malformed value, and a value of 43 characters that matches nothing: all three
    // redirect to /sign-in.
    for (const std::string& sent : {std::string(), std::string("talvora_site=garbage"),
                                    std::string("talvora_site=") + std::string(43, 'A')}) {
      HeaderList headers;
      if (!sent.empty()) headers.emplace_back("Cookie", sent);
      Reply reply = s.call("GET", path, headers);
      EXPECT_EQ(reply.status, 303);
      EXPECT_EQ(reply.header("Location"), "/sign-in");
    }
    // The site's cookie is still found when another cookie comes first.
    EXPECT_EQ(s.call("GET", path, {{"Cookie", "other=1; " + cookie}}).status, 200);
  }
  // Disabling the account ends the browser's sign-in.
  ASSERT_TRUE(srv::store::users::disable(*s.db, user.id, s.services->now_ms()).has_value());
  EXPECT_EQ(s.call("GET", "/dashboard", {{"Cookie", cookie}}).status, 303);
}

TEST_F(SiteTest, ShowsWhatUsersTypedEscaped) {
  auto user = s.add_user("dee<script>@example.test", password, "<script>alert(1)</script>", 3);
  // A credit entry whose note holds markup, shown on the credits page.
  ASSERT_TRUE(srv::store::credits::add(*s.db, user.id, 2, "<b>gift</b>", s.services->now_ms()));
  const std::string cookie = browser_cookie("dee<script>@example.test");
  for (const char* path : {"/dashboard", "/credits"}) {
    SCOPED_TRACE(path);
    Reply page = s.call("GET", path, {{"Cookie", cookie}});
    ASSERT_EQ(page.status, 200);
    // No raw script tag appears anywhere; the address and the name show with < and > as entities.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("dee&lt;script&gt;@example.test"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  }
  EXPECT_NE(s.call("GET", "/credits", {{"Cookie", cookie}}).body.find("&lt;b&gt;gift&lt;/b&gt;"),
            std::string::npos);
  // A failed sign-in shows the form again with the address as typed, escaped.
  Reply again = post_sign_in(form("\"><script>x()</script>", "wrong horse battery"));
  // This post sends no Origin or Referer yet gets 400, not 403, so a missing header alone is not
  // treated as cross-site.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body.find("<script>"), std::string::npos) << again.body;
  // The quote that would close the value attribute is escaped as &quot; too.
  EXPECT_NE(again.body.find("value=\"&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\""),
            std::string::npos);
  EXPECT_NE(again.body.find("Invalid email or password."), std::string::npos);
}

// Three wrong passwords at the token endpoint use up the per-e-mail burst of 3. The site form for
// the same address then gets 429 with no cookie and no hashing, because both go through one
// Accounts.
TEST_F(SiteTest, SharesTheTokenEndpointsLimits) {
  s.add_user("eli@example.test", password);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        s.token("password", {{"email", "eli@example.test"}, {"password", "wrong horse x"}}).status,
        400);
  }
  const auto checks = s.accounts->password_checks();
  Reply limited = post_sign_in(form("eli@example.test", password));
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.header("Retry-After").empty());
  EXPECT_TRUE(limited.header("Set-Cookie").empty());
  EXPECT_EQ(s.accounts->password_checks(), checks);
}

TEST_F(SiteTest, UnknownRedirectsAndEncodingsAreRefused) {
  // A redirect the site does not know is refused with 400, both when the form is shown and when it
  // is posted.
  EXPECT_EQ(s.call("GET", "/sign-in?redirect=evil").status, 400);
  EXPECT_EQ(post_sign_in(form("a@example.test", password, "&redirect=evil")).status, 400);
  // A JSON body sent to the form endpoint gets 415.
  EXPECT_EQ(s.call("POST", "/sign-in", {{"Content-Type", "application/json"}}, "{}").status, 415);
}

TEST(SiteCookie, SecureOnlyWhenThePublicUrlIsHttps) {
  srv::config::Config config;
  config.public_url = "https://talvora.example";
  // Secure is added only for an https public URL.
  EXPECT_NE(srv::site::set_cookie(config, "v", 60).find("; Secure"), std::string::npos);
  config.public_url = "http://127.0.0.1:8788";
  EXPECT_EQ(srv::site::set_cookie(config, "v", 60).find("Secure"), std::string::npos);
}

}  // namespace
}  // namespace talvora::test
