// The client's address behind reverse proxies: a connection from a trusted proxy speaks for the
// client named in its X-Forwarded-For; from anyone else, that header is ignored, so that a client
// cannot choose the address its limits are counted under.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"

namespace talvora::server::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;  // none: every peer is the client
  // IPv4 or IPv6 addresses (no ports); an error names the first entry that is not one.
  static Result<TrustedProxies> parse(const std::vector<std::string>& addresses);

  bool empty() const { return addresses_.empty(); }
  bool trusts(const boost::asio::ip::address& address) const;

  // The client of a request from `peer` ("address:port", IPv6 in brackets) that carried
  // `forwarded_for` (X-Forwarded-For; several such headers joined with ", " in order). From a
  // trusted proxy: the rightmost address in the header that is not a trusted proxy (every one
  // trusted: the leftmost), as "address:0" since its port is unknown; entries that are not an
  // address are skipped. From any other peer, or without a usable entry: `peer` itself.
  std::string client(std::string_view peer, std::optional<std::string_view> forwarded_for) const;

 private:
  std::vector<boost::asio::ip::address> addresses_;
};

// An address as the proxies write it: "192.0.2.1", "2001:db8::1", "[2001:db8::1]", and either of
// the bracketed or IPv4 forms with a ":port"; an IPv4-mapped IPv6 address as its IPv4 form.
std::optional<boost::asio::ip::address> parse_forwarded_address(std::string_view text);

}  // namespace talvora::server::http
