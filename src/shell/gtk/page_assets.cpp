/*
 * Serves the page's files from the executable's GResource bundle under /page. Each app-scheme
 * request ends either with the file plus its type and CSP headers, or with a GIO error.
 * serve_page_asset wraps the work in guarded(), so a fault still finishes the request.
 * mime_type_for picks the content type from the path's suffix.
 */
#include "shell/gtk/page_assets.hpp"

#include <utility>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "shell/c_entry.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace talvora::shell::gtk {

namespace {

void serve_page_request(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string host = [&] {
    GUri* parsed =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::string out = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    return out;
  }();
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = nullptr;
  // Another host, or any path containing "..", is refused before the lookup. Both cases fall
  // through to the not-found error below.
  if (host == kPageHost && path.find("..") == std::string::npos) {
    bytes =
        g_resources_lookup_data(("/page" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  // The memory stream keeps its own reference to the bytes, so this reference can be dropped once
  // the stream exists.
  g_bytes_unref(bytes);
  const std::string mime = mime_type_for(path);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'none'");
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},    {".json", "application/json"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".map", "application/json"}};
  // The first matching suffix in table order wins. For example, "/app.js.map" matches .map and
  // gives application/json; a name with no listed suffix falls through to octet-stream.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

void serve_page_asset(WebKitURISchemeRequest* request, gpointer) {
  const bool served = guarded("the page scheme handler", [request] {
    serve_page_request(request);
    return true;
  });
  // served is false only when the work faulted. The request is then finished with a generic error,
  // so WebKit is not left waiting for an answer.
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

}  // namespace talvora::shell::gtk
