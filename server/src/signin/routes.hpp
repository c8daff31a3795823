// The sign-in service's routes: POST "/auth/v1/token" with grant_type=refresh_token (body
// {"refresh_token"}) or grant_type=password (body {"email","password"}), the header "apikey" the
// configured anon_key. Success: {access_token, token_type, expires_in, expires_at, refresh_token,
// user}; refusals: {code, error_code, msg} with GoTrue's statuses, and the gateway's
// {message, hint} for a missing or wrong apikey.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "http/response.hpp"
#include "http/router.hpp"
#include "services.hpp"
#include "signin/accounts.hpp"

namespace talvora::server::signin {

// With the Accounts shared_accounts(services) gives.
void add_routes(http::Router& router, Services& services);
void add_routes(http::Router& router, std::shared_ptr<Accounts> accounts);

// The token endpoint's success body.
nlohmann::json token_body(const Issued& issued);
// A refusal as GoTrue answers it (with Retry-After on 429).
http::Response refusal_response(const Refusal& refusal);

}  // namespace talvora::server::signin
