/*
 * Adds the operator routes to a Router. The health handler runs each check in turn on the blocking
 * pool through offload and stops at the first failure, answering 503 with that check's name. The
 * metrics handler first checks an optional bearer token, then renders the Metrics object it holds
 * by reference. bearer_matches hashes both strings with SHA-256 and compares the fixed-size
 * digests with CRYPTO_memcmp.
 */
#include "http/operational.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include <boost/beast/core/string.hpp>

#include "http/offload.hpp"

namespace talvora::server::http {

namespace {

using Digest = std::array<unsigned char, 32>;

// Both sides are hashed first, so that the comparison takes the same time whatever their lengths.
Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  // size receives the digest length; SHA-256 gives 32 bytes, the size of Digest.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
  // A missing header or an empty token never matches. The "/metrics" route checks for an empty
  // token before it calls this.
  if (!authorization || token.empty()) return false;
  std::string_view value = *authorization;
  constexpr std::string_view scheme = "bearer ";
  // "Bearer abc" and "bearer abc" both go on to compare "abc". "Bearerabc" is refused because the
  // space is part of the scheme. Any extra spaces after the scheme become part of the compared
  // token.
  if (value.size() < scheme.size() ||
      !boost::beast::iequals(value.substr(0, scheme.size()), scheme))
    return false;
  Digest given = sha256(value.substr(scheme.size()));
  Digest wanted = sha256(token);
  return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

void add_operational_routes(Router& router, const Metrics& metrics, std::vector<HealthCheck> checks,
                            std::string metrics_token) {
  // The checks are held through a shared pointer to const, so every copy of the handler's
  // std::function shares one list instead of copying it.
  auto shared_checks = std::make_shared<const std::vector<HealthCheck>>(std::move(checks));
  router.get("/healthz",
             [shared_checks](const Request&) -> boost::asio::awaitable<Result<Response>> {
               for (const HealthCheck& health : *shared_checks) {
                 // offload without a pool uses the calling thread's pool. Off the server's I/O
                 // threads it fails with an internal error, which this handler reports as a 503.
                 Result<void> outcome = co_await offload(health.check);
                 if (!outcome) {
                   co_return json_response(
                       {{"status", "unavailable"},
                        {"error", {{"message", health.name + ": " + outcome.error().message}}}},
                       503);
                 }
               }
               co_return json_response({{"status", "ok"}});
             });
  router.get("/metrics",
             [&metrics, token = std::move(metrics_token)](
                 const Request& request) -> boost::asio::awaitable<Result<Response>> {
               // The 401 has an empty body and only names the Bearer scheme in WWW-Authenticate.
               if (!token.empty() && !bearer_matches(request.header("Authorization"), token)) {
                 Response refused = text_response("", 401);
                 refused.set_header("WWW-Authenticate", "Bearer");
                 co_return refused;
               }
               // "version=0.0.4" is the content type of the Prometheus text exposition format.
               co_return text_response(metrics.render(), 200,
                                       "text/plain; version=0.0.4; charset=utf-8");
             });
}

}  // namespace talvora::server::http
