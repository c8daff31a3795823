/*
 * Provides the site's text helpers: HTML escaping, the page wrapper, UTC time formatting and query
 * percent-encoding.
 */
#include "site/html.hpp"

#include <ctime>

namespace talvora::server::site {

// Both kinds of quote are escaped, so the result fits in element content and in single- or
// double-quoted attribute values.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  out += escape(title);
  out +=
      "</title><style>body{font-family:sans-serif;max-width:36rem;margin:3rem auto;color:#111}"
      "input,button{font:inherit;padding:.4rem;margin:.2rem 0;width:100%}"
      "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.2rem .4rem}"
      ".error{color:#a00}</style></head><body>";
  // body goes in unchanged, so any text inside it must already be escaped by the caller.
  out += body;
  out += "</body></html>";
  return out;
}

std::string format_time(std::int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm parts{};
  // gmtime_r converts in UTC whatever the local zone is; 0 ms gives "1970-01-01 00:00 UTC".
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is encoded on its own, so a multi-byte UTF-8 character yields one %XX per byte. A
  // space (0x20) becomes "%20": high nibble 2, low nibble 0.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace talvora::server::site
