/*
 * Turns raw configuration strings into typed values and back. Small text helpers (trim,
 * split_list, join_list, lower) feed the parsers, and parse_host_ports builds on parse_host_port,
 * which builds on parse_number. Each parser returns std::expected with a short reason that never
 * names the key, and the database and secret parsers keep the input out of their reasons.
 * show_host_ports writes addresses in the form parse_host_ports reads back, and redact_database
 * masks passwords in a database location before it is shown.
 */
#include "config/values.hpp"

#include <algorithm>
#include <charconv>

namespace talvora::server::config {

namespace {

// Casts each char to unsigned char before std::tolower, since passing a negative char value to it
// is undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result; an empty or
// all-whitespace input gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Each pass takes the text up to the next comma, or all of it when none is left, so "a, ,b,"
// yields {"a", "b"}.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out.append(out.empty() ? "" : ",").append(item);
  return out;
}

std::expected<std::int64_t, std::string> parse_number(std::string_view text, std::int64_t min,
                                                      std::int64_t max) {
  std::int64_t value = 0;
  // std::from_chars skips no whitespace and takes a leading '-' but not '+', so " 5" and "+5"
  // fail; trailing text such as "5x" fails the end check, and values beyond int64 fail with
  // result_out_of_range. Example: "70000" with bounds 0 and 65535 gives "must be between 0 and
  // 65535".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("`" + std::string(text) + "` is not a whole number");
  }
  if (value < min || value > max) {
    return std::unexpected("must be between " + std::to_string(min) + " and " +
                           std::to_string(max));
  }
  return value;
}

std::expected<bool, std::string> parse_bool(std::string_view text) {
  // Compares in lower case, so "YES" and "Off" are accepted; the reason still quotes the text as
  // given.
  std::string word = lower(text);
  if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
  if (word == "false" || word == "no" || word == "off" || word == "0") return false;
  return std::unexpected("`" + std::string(text) + "` is not true or false");
}

std::expected<HostPort, std::string> parse_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // Bracketed form: in "[::1]:8080" close is 4 and the ':' at 5 is required, so host becomes "::1"
  // and port "8080"; what lies inside the brackets is not checked further.
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return std::unexpected("`" + std::string(text) + "` is not host:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Unbracketed text must hold exactly one colon, so a bare IPv6 address such as "::1:80" is
    // rejected rather than split at the wrong colon.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return std::unexpected("`" + std::string(text) + "` is not host:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An empty host, an empty port or a port above 65535 all give the same host:port reason.
  auto number = parse_number(port, 0, 65535);
  if (host.empty() || !number) {
    return std::unexpected("`" + std::string(text) + "` is not host:port");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::expected<std::vector<HostPort>, std::string> parse_host_ports(std::string_view text) {
  std::vector<HostPort> addresses;
  for (const auto& item : split_list(text)) {
    auto address = parse_host_port(item);
    // Stops at the first bad item and returns its reason; input holding only commas or spaces ends
    // with the at-least-one reason.
    if (!address) return std::unexpected(address.error());
    addresses.push_back(*address);
  }
  if (addresses.empty()) return std::unexpected("needs at least one host:port");
  return addresses;
}

std::string show_host_ports(const std::vector<HostPort>& addresses) {
  std::vector<std::string> items;
  for (const auto& a : addresses) {
    // Any host containing ':' is written back in brackets, so the joined list parses again to the
    // same addresses.
    bool v6 = a.host.find(':') != std::string::npos;
    items.push_back((v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port));
  }
  return join_list(items);
}

std::expected<std::string, std::string> parse_database(std::string_view text) {
  if (!text.starts_with("sqlite:") && !text.starts_with("postgresql://") &&
      !text.starts_with("postgres://")) {
    return std::unexpected("must be sqlite:<path> or a postgresql:// URI");
  }
  return std::string(text);
}

std::expected<std::string, std::string> parse_jwt_secret(std::string_view text) {
  if (text.size() < 32) return std::unexpected("must be at least 32 bytes long");
  return std::string(text);
}

std::expected<std::string, std::string> parse_public_url(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::unexpected("must start with http:// or https://");
  }
  if (rest.empty() || rest.front() == '/') return std::unexpected("has no host");
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string redact_database(std::string_view location) {
  std::string out(location);
  std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = out.find_first_of("/?#", start);
    // Only the span between "://" and the first '/', '?' or '#' holds user-info and host, and
    // rfind takes the last '@' in it. With user:pw@host/db after the scheme, the first ':' comes
    // before the '@', so pw becomes "***".
    std::size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... in a query string or a key/value connection string
  for (std::size_t at = out.find("password="); at != std::string::npos;
       at = out.find("password=", at + 1)) {
    // Masks each value after "password=" up to the next '&' or space, or to the end; the search
    // resumes just past the match, so every occurrence is masked.
    std::size_t start = at + 9;
    std::size_t end = out.find_first_of("& ", start);
    out.replace(start, (end == std::string::npos ? out.size() : end) - start, "***");
  }
  return out;
}

}  // namespace talvora::server::config
