// The web site's routes: "/sign-in" (GET the form; POST form-encoded email and password, checked
// and limited as the token endpoint's password grant; with redirect=talvora the success answer is
// a 303 to talvora://auth/callback?access_token=…&refresh_token=…, otherwise to the dashboard),
// "/sign-out" (GET a confirmation form, POST signs the browser out), "/dashboard" (e-mail, credit
// balance, model tokens and recognition time with the token budget, past sessions with theirs) and
// "/credits" (balance and its history; "/dashboard/credits" too). Every successful sign-in also
// signs the browser in (see browser.hpp).
#pragma once

#include <memory>

#include "http/router.hpp"
#include "services.hpp"
#include "signin/accounts.hpp"

namespace talvora::server::site {

inline constexpr std::string_view app_callback = "talvora://auth/callback";

// With the Accounts signin::shared_accounts(services) gives (the token endpoint's limits).
void add_routes(http::Router& router, Services& services);
void add_routes(http::Router& router, std::shared_ptr<signin::Accounts> accounts);

}  // namespace talvora::server::site
