// The site's HTML: text escaped for element content and attribute values, and the page frame
// (inline style only: the pages load nothing from elsewhere).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvora::server::site {

// & < > " ' as character references.
std::string escape(std::string_view text);
// A whole page; `title` is escaped, `body` is HTML already.
std::string page(std::string_view title, std::string_view body);
// Unix milliseconds as "2026-12-17 09:30 UTC".
std::string format_time(std::int64_t unix_ms);
// Percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (a query value).
std::string url_encode(std::string_view text);

}  // namespace talvora::server::site
