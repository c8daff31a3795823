/*
 * Serves the token endpoint. Each request goes through an API-key check, the grant type, and a
 * strictly parsed JSON body, then either a password sign-in or a refresh-token redemption through
 * Accounts. The answer is built with token_body or refusal_response. Both add_routes overloads
 * register the same handler; the one taking Services gets its Accounts from shared_accounts, so
 * the site's sign-in form and this endpoint draw on one set of rate limits.
 */
#include "signin/routes.hpp"

#include <string>
#include <utility>

#include "auth/sodium.hpp"
#include "base/strict_json.hpp"

namespace talvora::server::signin {

namespace asio = boost::asio;

// email is always present in user_metadata; full_name is added only when it is set and non-empty.
// aud and role are fixed strings.
nlohmann::json token_body(const Issued& issued) {
  const store::User& user = issued.user;
  nlohmann::json metadata = {{"email", user.email}};
  if (user.full_name && !user.full_name->empty()) metadata["full_name"] = *user.full_name;
  return {
      {"access_token", issued.access_token},
      {"token_type", "bearer"},
      {"expires_in", issued.expires_in},
      {"expires_at", issued.expires_at},
      {"refresh_token", issued.refresh_token},
      {"user",
       {{"id", user.id},
        {"aud", "authenticated"},
        {"role", "authenticated"},
        {"email", user.email},
        {"user_metadata", std::move(metadata)}}},
  };
}

// The HTTP status is repeated in the body as code. Retry-After is sent only with 429, taking the
// refusal's retry_after in seconds.
http::Response refusal_response(const Refusal& refusal) {
  auto response = http::json_response(
      {{"code", refusal.status}, {"error_code", refusal.code}, {"msg", refusal.message}},
      refusal.status);
  if (refusal.status == 429)
    response.set_header("Retry-After", std::to_string(refusal.retry_after));
  return response;
}

namespace {

// The gateway's answer to a missing or wrong key, as the hosted service words it.
std::optional<http::Response> check_api_key(const http::Request& request,
                                            const std::string& anon_key) {
  // A missing header and an empty one get the same answer, before any comparison is made.
  auto key = request.header("apikey");
  if (!key || key->empty()) {
    return http::json_response({{"message", "No API key found in request"},
                                {"hint", "No `apikey` request header or url param was found."}},
                               401);
  }
  // The keys are compared in constant time, so the time taken does not depend on how much of the
  // key matched.
  if (!auth::constant_time_equal(*key, anon_key)) {
    return http::json_response(
        {{"message", "Invalid API key"},
         {"hint", "Double check your project's anon or service_role API key."}},
        401);
  }
  return std::nullopt;
}

bool is_json(const http::Request& request) {
  auto type = request.header("Content-Type");
  if (!type) return false;
  // Parameters after ';' are dropped, spaces and tabs are removed and letters are lowered:
  // "Application/JSON ; charset=utf-8" becomes "application/json".
  std::string media(type->substr(0, type->find(';')));
  std::erase_if(media, [](char c) { return c == ' ' || c == '\t'; });
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/json";
}

// The string member `name`, or nullopt when it is absent, empty or not a string.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  // An empty string counts as absent, so callers treat "" like a missing member.
  if (value.empty()) return std::nullopt;
  return value;
}

// Refusals come in this order: API key, grant type, body, required members, then whatever Accounts
// returns. grant_type is read from the request parameters, not from the body.
asio::awaitable<Result<http::Response>> token(Accounts& accounts, const http::Request& request) {
  if (auto refused = check_api_key(request, accounts.services().config.anon_key))
    co_return std::move(*refused);
  const std::string grant(request.param("grant_type").value_or(""));
  if (grant != "refresh_token" && grant != "password") {
    co_return refusal_response({400, "unsupported_grant_type", "unsupported_grant_type", 0});
  }
  std::optional<nlohmann::json> body;
  // A wrong content type, an empty body and a parse failure all end in the same bad_json refusal.
  if (is_json(request) && !request.body.empty()) {
    if (auto parsed = parse_strict_json(request.body)) body = std::move(*parsed);
  }
  if (!body) {
    co_return refusal_response({400, "bad_json", "Could not parse request body as JSON", 0});
  }
  const std::string client = client_address(request.peer);
  Outcome<Issued> issued;
  if (grant == "refresh_token") {
    auto refresh = text_member(*body, "refresh_token");
    if (!refresh) co_return refusal_response(Refusal::validation("Refresh Token is required"));
    issued = co_await accounts.refresh(client, *refresh);
  } else {
    auto email = text_member(*body, "email");
    auto password = text_member(*body, "password");
    if (!email || !password) {
      co_return refusal_response(Refusal::validation("An email and a password are required"));
    }
    issued = co_await accounts.sign_in(client, *email, *password);
  }
  if (!issued) co_return refusal_response(issued.error());
  auto response = http::json_response(token_body(*issued));
  // The body carries tokens, so no-store keeps caches from storing the response.
  response.set_header("Cache-Control", "no-store");
  co_return response;
}

}  // namespace

void add_routes(http::Router& router, Services& services) {
  add_routes(router, shared_accounts(services));
}

void add_routes(http::Router& router, std::shared_ptr<Accounts> accounts) {
  router.post("/auth/v1/token",
              [accounts](const http::Request& request) { return token(*accounts, request); });
}

}  // namespace talvora::server::signin
