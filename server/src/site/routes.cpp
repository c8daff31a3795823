/*
 * Serves the browser site: the sign-in form and its post, the dashboard, the credits history and
 * sign-out. Pages that need an account first resolve the cookie through browser_of and redirect to
 * /sign-in when it no longer signs in; their database reads run through http::offload. A sign-in
 * post authenticates through the Accounts shared with the token endpoint and opens a cookie
 * session. When the post asks for the app redirect, it also issues a token pair and hands it back
 * through app_callback. Every post checks same_origin first, and sign-out also requires the
 * cookie's form token.
 */
#include "site/routes.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "auth/sodium.hpp"
#include "http/offload.hpp"
#include "http/response.hpp"
#include "signin/routes.hpp"
#include "site/browser.hpp"
#include "site/html.hpp"
#include "store/credits.hpp"
#include "store/sessions.hpp"
#include "store/usage.hpp"

namespace talvora::server::site {

namespace asio = boost::asio;
using Answer = asio::awaitable<Result<http::Response>>;

namespace {

// Every HTML page is marked no-store and forbids framing. The policy lets it load nothing from
// elsewhere and post forms only to this site or to the app's URL scheme.
http::Response html_response(int status, std::string_view title, std::string_view body) {
  auto response = http::text_response(page(title, body), status, "text/html; charset=utf-8");
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' "
                      "talvora:; frame-ancestors 'none'");
  return response;
}

http::Response see_other(std::string location) {
  // Redirects are marked no-store because where they lead depends on the sign-in state.
  auto response = http::redirect_response(std::move(location));
  response.set_header("Cache-Control", "no-store");
  return response;
}

// for_app carries the redirect through the post as a hidden field. The email and the error are
// escaped, and the password is never written back into the form.
std::string sign_in_form(bool for_app, std::string_view email, std::string_view error) {
  std::string body = "<h1>Sign in to Talvora</h1>";
  if (!error.empty()) body += "<p class=\"error\" role=\"alert\">" + escape(error) + "</p>";
  body += "<form method=\"post\" action=\"/sign-in\">";
  if (for_app) body += "<input type=\"hidden\" name=\"redirect\" value=\"talvora\">";
  body += "<label>Email <input type=\"email\" name=\"email\" required autofocus value=\"" +
          escape(email) + "\"></label>";
  body +=
      "<label>Password <input type=\"password\" name=\"password\" required "
      "autocomplete=\"current-password\"></label><button type=\"submit\">Sign in</button></form>";
  return body;
}

bool is_form(const http::Request& request) {
  auto type = request.header("Content-Type");
  if (!type) return false;
  // Unlike the JSON check, only trailing spaces are trimmed and case matters:
  // "application/x-www-form-urlencoded; charset=utf-8" passes, but an uppercase type does not.
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return media == "application/x-www-form-urlencoded";
}

std::string param(const http::Query& form, std::string_view name) {
  // A missing field and an empty one both give "".
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// The signed-in browser of the request, or nullopt (no cookie, or one that no longer signs in).
asio::awaitable<Result<std::optional<Browser>>> browser_of(Services& services,
                                                           const http::Request& request) {
  // No cookie and an unauthorized lookup both mean signed out. Any other failure is returned, so
  // the page fails instead of treating the user as signed out.
  auto token = cookie_value(request, cookie_name);
  if (!token) co_return std::optional<Browser>();
  auto work = [&services, &token] { return find_browser_session(services, *token); };
  auto found = co_await http::offload(std::move(work));
  if (found) co_return std::optional<Browser>(std::move(*found));
  if (found.error().kind == Error::Kind::unauthorized) co_return std::optional<Browser>();
  co_return fail(found.error());
}

Answer get_sign_in(const http::Request& request) {
  auto redirect = request.param("redirect");
  // Only the one known redirect value is accepted. Without the parameter, the plain site form is
  // shown.
  if (redirect && *redirect != "talvora") {
    co_return html_response(400, "Sign in", "<p>Unknown sign-in redirect.</p>");
  }
  co_return html_response(200, "Sign in to Talvora", sign_in_form(redirect.has_value(), "", ""));
}

Answer post_sign_in(signin::Accounts& accounts, const http::Request& request) {
  Services& services = accounts.services();
  // The origin check runs before parsing, so a cross-site post costs no hashing and charges no
  // rate limit.
  if (!same_origin(request, services.config.public_url)) {
    co_return html_response(403, "Sign in", "<p>This form was sent from another site.</p>");
  }
  if (!is_form(request)) {
    co_return html_response(415, "Sign in", "<p>Unsupported form encoding.</p>");
  }
  const http::Query form = http::parse_query(request.body);
  const std::string redirect = param(form, "redirect");
  if (!redirect.empty() && redirect != "talvora") {
    co_return html_response(400, "Sign in", "<p>Unknown sign-in redirect.</p>");
  }
  const bool for_app = redirect == "talvora";
  const std::string email = param(form, "email");
  const std::string password = param(form, "password");

  // This charges the same per-address and per-email limits as the token endpoint. Empty fields
  // come back as validation_failed.
  auto user = co_await accounts.authenticate(signin::client_address(request.peer), email, password);
  if (!user) {
    const signin::Refusal& refusal = user.error();
    std::string text;
    // Known codes get their own wording. Any other 429 gets the wait message, and everything else
    // gets a generic one.
    if (refusal.code == "invalid_credentials") {
      text = "Invalid email or password.";
    } else if (refusal.code == "validation_failed") {
      text = "Please enter your email and password.";
    } else if (refusal.code == "user_banned") {
      text = "This account is disabled.";
    } else if (refusal.status == 429) {
      text = "Too many attempts. Please wait a moment and try again.";
    } else {
      text = "Signing in failed. Please try again.";
    }
    // The status is chosen in order: 429 and 5xx keep their own, user_banned becomes 403, and all
    // else is 400. For example, unexpected_failure stays 500 and validation_failed stays 400.
    auto response = html_response(refusal.status == 429           ? 429
                                  : refusal.status >= 500         ? refusal.status
                                  : refusal.code == "user_banned" ? 403
                                                                  : 400,
                                  "Sign in", sign_in_form(for_app, email, text));
    if (refusal.status == 429)
      response.set_header("Retry-After", std::to_string(refusal.retry_after));
    co_return response;
  }

  // The cookie session opens only after authentication succeeded. If opening fails, the request
  // fails and no cookie is set.
  auto open = [&services, &user] { return open_browser_session(services, *user); };
  auto cookie = co_await http::offload(std::move(open));
  if (!cookie) co_return fail(cookie.error());
  const std::string set =
      set_cookie(services.config, *cookie, services.config.refresh_token_ttl_days * 86'400);
  if (!for_app) {
    auto response = see_other("/dashboard");
    response.set_header("Set-Cookie", set);
    co_return response;
  }
  // The app gets its own token pair in a new family, separate from the cookie's, so the site's
  // sign-out revokes only the cookie's family.
  auto pair = co_await accounts.issue(*user);
  // A failure to issue is answered in the token endpoint's JSON refusal shape, not as an HTML
  // page.
  if (!pair) co_return signin::refusal_response(pair.error());
  // Both tokens go into the callback's query percent-encoded, so characters such as '&' or '='
  // cannot break it apart.
  const std::string url = std::string(app_callback) +
                          "?access_token=" + url_encode(pair->access_token) +
                          "&refresh_token=" + url_encode(pair->refresh_token);
  // The response is a 303 with a Location header and also a page carrying the same link, escaped
  // for the href. The cookie is set too, so the browser is signed in to the site as well.
  auto response = html_response(
      303, "Signed in",
      "<h1>Signed in</h1><p>Returning to the Talvora app…</p><p><a id=\"open-app\" href=\"" +
          escape(url) + "\">Open Talvora</a></p>");
  response.set_header("Location", url);
  response.set_header("Set-Cookie", set);
  co_return response;
}

std::string sign_out_form(const Browser& browser) {
  // The form token is derived from the cookie's value, so post_sign_out can recompute it from the
  // cookie and compare.
  return "<form method=\"post\" action=\"/sign-out\"><input type=\"hidden\" name=\"csrf\" "
         "value=\"" +
         csrf_token(browser.token) + "\"><button type=\"submit\">Sign out</button></form>";
}

std::string account_header(const Browser& browser) {
  std::string body =
      "<p>Signed in as <strong id=\"email\">" + escape(browser.user.email) + "</strong>";
  if (browser.user.full_name && !browser.user.full_name->empty())
    body += " (<span id=\"name\">" + escape(*browser.user.full_name) + "</span>)";
  body += "</p>";
  return body;
}

// Whole seconds as "0:42", "12:05" or "1:02:05".
std::string clock_time(std::int64_t seconds) {
  char text[32];
  // Worked example: 3725 gives 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, so
  // "1:02:05".
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// The account's sessions and what they and the account used.
struct DashboardData {
  std::vector<store::SessionSummary> sessions;
  std::map<std::string, store::SessionUsage> usage;  // by session id
  store::AccountUsage account;
};

// Makes three reads: at most 50 sessions, usage for at most 50 sessions, and the account totals,
// the last two as of the same now. The first failure ends it.
Result<DashboardData> dashboard_data(Services& services, const std::string& user_id) {
  const std::int64_t now = services.now_ms();
  DashboardData data;
  auto past = store::sessions::list(services.db, user_id, 50);
  if (!past) return fail(past.error());
  data.sessions = std::move(*past);
  auto used = store::usage::sessions(services.db, user_id, now, 50);
  if (!used) return fail(used.error());
  // Usage is indexed by session id so each listed session can find its row. A listed session
  // without a row shows zeros.
  for (auto& u : *used) data.usage.emplace(u.session_id, std::move(u));
  auto account = store::usage::account(services.db, user_id, now);
  if (!account) return fail(account.error());
  data.account = *account;
  return data;
}

std::string usage_summary(const store::AccountUsage& a) {
  std::string body = "<h2>Usage</h2><p>Model tokens: <strong id=\"tokens-total\">" +
                     std::to_string(a.tokens.total()) + "</strong> (<span id=\"tokens-in\">" +
                     std::to_string(a.tokens.input_tokens) +
                     "</span> in, <span id=\"tokens-out\">" +
                     std::to_string(a.tokens.output_tokens) + "</span> out), budget: <span " +
                     "id=\"token-budget\">" +
                     (a.budget ? std::to_string(*a.budget) + " tokens" : std::string("none")) +
                     "</span></p><p>Speech recognition: <strong id=\"recognition-time\">" +
                     clock_time(a.recognition_seconds) + "</strong></p>";
  // The alert appears once the total reaches the budget, equality included. With no budget set, it
  // never appears.
  if (a.budget && a.tokens.total() >= *a.budget)
    body +=
        "<p class=\"error\" role=\"alert\">The answer budget is used up: answers are "
        "refused until the administrator raises it.</p>";
  return body;
}

Answer dashboard(Services& services, const http::Request& request) {
  auto browser = co_await browser_of(services, request);
  if (!browser) co_return fail(browser.error());
  if (!*browser) co_return see_other("/sign-in");
  const Browser& b = **browser;
  // b points into browser, which lives in this coroutine's frame until the offloaded reads return.
  auto work = [&services, &b] { return dashboard_data(services, b.user.id); };
  auto data = co_await http::offload(std::move(work));
  if (!data) co_return fail(data.error());
  std::string body = "<h1>Dashboard</h1>" + account_header(b);
  // The credit balance comes from the user row read while resolving the cookie, not from
  // dashboard_data.
  body += "<p>Credits: <strong id=\"credits\">" + std::to_string(b.user.credits) +
          "</strong> <a href=\"/credits\">Credit history</a></p>" + usage_summary(data->account) +
          "<h2>Past sessions</h2>";
  if (data->sessions.empty()) {
    body += "<p>No sessions yet.</p>";
  } else {
    body +=
        "<table id=\"sessions\"><tr><th>Company</th><th>Mode</th><th>Started</th><th>Ended</th>"
        "<th>AI answers</th><th>Tokens in</th><th>Tokens out</th><th>Recognition</th></tr>";
    for (const auto& s : data->sessions) {
      const auto found = data->usage.find(s.id);
      const store::SessionUsage used =
          found == data->usage.end() ? store::SessionUsage{} : found->second;
      body += "<tr><td>" + escape(s.company) + "</td><td>" + escape(s.mode) + "</td><td>" +
              format_time(s.started_at) + "</td><td>" +
              (s.ended_at ? format_time(*s.ended_at) : std::string("live")) + "</td><td>" +
              std::to_string(s.ai_requests_count) + "</td><td>" +
              std::to_string(used.tokens.input_tokens) + "</td><td>" +
              std::to_string(used.tokens.output_tokens) + "</td><td>" +
              clock_time(used.recognition_seconds) + "</td></tr>";
    }
    body += "</table>";
  }
  body += sign_out_form(b);
  co_return html_response(200, "Dashboard", body);
}

Answer credits_page(Services& services, const http::Request& request) {
  auto browser = co_await browser_of(services, request);
  if (!browser) co_return fail(browser.error());
  if (!*browser) co_return see_other("/sign-in");
  const Browser& b = **browser;
  auto work = [&services, &b] { return store::credits::ledger(services.db, b.user.id); };
  auto ledger = co_await http::offload(std::move(work));
  if (!ledger) co_return fail(ledger.error());
  std::string body = "<h1>Credits</h1>" + account_header(b);
  body += "<p>Balance: <strong id=\"credits\">" + std::to_string(b.user.credits) +
          "</strong></p><h2>History</h2><table id=\"ledger\"><tr><th>When</th><th>Change</th>"
          "<th>Balance</th><th>Reason</th></tr>";
  for (const auto& entry : *ledger) {
    // Positive deltas get an explicit '+'. Negative ones carry their '-' from to_string, and zero
    // is shown without a sign.
    body += "<tr><td>" + format_time(entry.created_at) + "</td><td>" +
            (entry.delta > 0 ? "+" : "") + std::to_string(entry.delta) + "</td><td>" +
            std::to_string(entry.balance_after) + "</td><td>" + escape(entry.reason) + "</td></tr>";
  }
  body += "</table><p><a href=\"/dashboard\">Dashboard</a></p>" + sign_out_form(b);
  co_return html_response(200, "Credits", body);
}

// GET only shows the sign-out form; signing out takes the POST with its form token.
Answer get_sign_out(Services& services, const http::Request& request) {
  auto browser = co_await browser_of(services, request);
  if (!browser) co_return fail(browser.error());
  if (!*browser) co_return see_other("/sign-in");
  co_return html_response(
      200, "Sign out", "<h1>Sign out</h1>" + account_header(**browser) + sign_out_form(**browser));
}

// Without a cookie there is nothing to close, so the cookie is simply cleared. With one, the
// posted csrf field must equal the token derived from it, compared in constant time, before the
// family is revoked.
Answer post_sign_out(Services& services, const http::Request& request) {
  if (!same_origin(request, services.config.public_url)) {
    co_return html_response(403, "Sign out", "<p>This form was sent from another site.</p>");
  }
  auto token = cookie_value(request, cookie_name);
  if (token) {
    // A body that is not a form is treated as having an empty csrf field.
    const std::string sent = is_form(request) ? param(http::parse_query(request.body), "csrf") : "";
    if (!auth::constant_time_equal(sent, csrf_token(*token))) {
      co_return html_response(403, "Sign out", "<p>This form has expired. Please try again.</p>");
    }
    auto work = [&services, &token] { return close_browser_session(services, *token); };
    auto closed = co_await http::offload(std::move(work));
    if (!closed) co_return fail(closed.error());
  }
  auto response = see_other("/sign-in");
  // An empty value with Max-Age 0 tells the browser to drop the cookie.
  response.set_header("Set-Cookie", set_cookie(services.config, "", 0));
  co_return response;
}

}  // namespace

void add_routes(http::Router& router, Services& services) {
  site::add_routes(router, signin::shared_accounts(services));
}

void add_routes(http::Router& router, std::shared_ptr<signin::Accounts> accounts) {
  // Only the sign-in post holds the Accounts. The other handlers capture services by reference, so
  // the Services must outlive the router's handlers.
  Services& services = accounts->services();
  router.get("/sign-in", [](const http::Request& r) { return get_sign_in(r); });
  router.post("/sign-in",
              [accounts](const http::Request& r) { return post_sign_in(*accounts, r); });
  router.get("/sign-out",
             [&services](const http::Request& r) { return get_sign_out(services, r); });
  router.post("/sign-out",
              [&services](const http::Request& r) { return post_sign_out(services, r); });
  router.get("/dashboard", [&services](const http::Request& r) { return dashboard(services, r); });
  // Both paths serve the same credits page.
  for (const char* path : {"/credits", "/dashboard/credits"}) {
    router.get(path, [&services](const http::Request& r) { return credits_page(services, r); });
  }
}

}  // namespace talvora::server::site
