// What a handler sees of a request: method, path, decoded query, headers (looked up without
// regard to case), body and the peer's address.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::server::http {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;
// Query parameters, percent-decoded; of a name given twice, the first value.
using Query = std::map<std::string, std::string, std::less<>>;

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string path;    // the target before '?', not decoded (routes match it exactly)
  Query query;
  Headers headers;  // a header sent twice has its values joined with ", "
  std::string body;
  std::string peer;  // "address:port"

  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> param(std::string_view name) const;
};

// "%41+b" → "A b" (with plus_is_space); a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);
Query parse_query(std::string_view query);
// Splits a request target ("/p?a=1") into its path and its decoded query.
void split_target(std::string_view target, std::string& path, Query& query);

}  // namespace talvora::server::http
