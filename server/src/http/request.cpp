/*
 * Turns a raw request target into a path and a Query, and serves lookups on the parsed request.
 * split_target cuts at the first '?'. parse_query splits on '&' and then on the first '=', and
 * percent-decodes each name and value with '+' read as a space. The header and parameter lookups
 * return views into the Request's own strings, so a view stays valid only while that entry is
 * unchanged.
 */
#include "http/request.hpp"

#include <algorithm>

namespace talvora::server::http {

namespace {

// Only ASCII A–Z are folded; every other byte compares by its own char value.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // "Content-Type" and "content-type" are each not less than the other, so the map treats them as
  // one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the '%'. For "%41" (size 3, i = 0), 0 + 2 < 3 holds; for a
    // trailing "%4" it fails, and the '%' is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // The decoded byte may be anything, including '&' or '='. Decoding comes after the split,
        // so "%26" inside a value never starts a new pair.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Query parse_query(std::string_view query) {
  Query out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    // A pair with no '=' ("flag") gets an empty value. "=x" stores "x" under the empty name.
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));  // keeps the first of a repeated name
  }
  return out;
}

void split_target(std::string_view target, std::string& path, Query& query) {
  std::size_t mark = target.find('?');
  // The path keeps its percent-escapes and a leading '?' gives an empty path; only the query is
  // decoded.
  path = std::string(target.substr(0, mark));
  query = mark == std::string_view::npos ? Query() : parse_query(target.substr(mark + 1));
}

}  // namespace talvora::server::http
