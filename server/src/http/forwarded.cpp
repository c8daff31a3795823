/*
 * Parses addresses as proxies write them and picks a request's client address from
 * X-Forwarded-For. parse_forwarded_address strips brackets and ports and folds IPv4-mapped IPv6
 * addresses to IPv4. TrustedProxies::parse folds the configured list the same way, so trusts can
 * compare addresses directly. client applies the parser first to the peer, then to the header's
 * entries.
 */
#include "http/forwarded.hpp"

#include <algorithm>

#include "http/server.hpp"

namespace talvora::server::http {

namespace ip = boost::asio::ip;

namespace {

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts one to five ASCII digits, the length of a port number.
bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ip::address> parse_forwarded_address(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(close + 1);
    // After ']' only nothing or ":digits" may follow: "[2001:db8::1]:443" passes, and
    // "[2001:db8::1]x" does not.
    if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1))))
      return std::nullopt;
    text = text.substr(1, close - 1);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6
  } else if (auto colon = text.find(':');
             colon != std::string_view::npos && text.rfind(':') == colon) {
    // One colon: an IPv4 address with its port (an IPv6 address has at least two).
    if (!all_digits(text.substr(colon + 1))) return std::nullopt;
    text = text.substr(0, colon);
  }
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& addresses) {
  TrustedProxies trusted;
  for (const std::string& text : addresses) {
    boost::system::error_code error;
    ip::address address = ip::make_address(std::string(trimmed(text)), error);
    if (error)
      return fail(Error::bad_request("trusted_proxies: `" + text + "` is not an IP address"));
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    trusted.addresses_.push_back(address);
  }
  return trusted;
}

bool TrustedProxies::trusts(const ip::address& address) const {
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

std::string TrustedProxies::client(std::string_view peer,
                                   std::optional<std::string_view> forwarded_for) const {
  // With no trusted proxies or no header, the peer is returned as the client without any parsing.
  if (addresses_.empty() || !forwarded_for) return std::string(peer);
  auto from = parse_forwarded_address(peer);
  if (!from || !trusts(*from)) return std::string(peer);
  // From the right: each well-formed entry is the client so far; the first untrusted one ends it.
  std::optional<ip::address> client;
  std::string_view rest = *forwarded_for;
  while (!rest.empty()) {
    auto comma = rest.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    auto address = parse_forwarded_address(entry);
    // Empty or malformed entries, such as the gap in "a,,b", are skipped.
    if (!address) continue;
    client = address;
    if (!trusts(*address)) break;
  }
  if (!client) return std::string(peer);
  // The client's port is unknown, so 0 is used in the ListenAddress form.
  return ListenAddress{client->to_string(), 0}.to_string();
}

}  // namespace talvora::server::http
