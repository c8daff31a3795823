// The page's own scheme: the embedded page's files served to the web view from the executable's
// resources, with their MIME types and the page's content-security header.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace talvora::shell::gtk {

// The page's origin is app://main.
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageHost = "main";

// The handler registered for kPageScheme (main thread). Answers every request: a file of the
// page, or an error for anything else (another host, a path with "..", an unknown file, a fault).
void serve_page_asset(WebKitURISchemeRequest* request, gpointer unused);

// The MIME type of a page file, by its name.
std::string mime_type_for(std::string_view path);

}  // namespace talvora::shell::gtk
