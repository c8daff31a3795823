/*
 * Brings sign-in callback URLs to the page in three ways. At launch, the last callback URL is kept
 * in pending_deep_link. While running, each callback URL in a deep-link payload is emitted as
 * "auth-callback" and the main window is raised. A second launch's arguments are forwarded in the
 * same way. Every URL is logged through loggable, so the query and fragment of app-scheme URLs
 * stay out of the log. is_auth_callback matches case-sensitively, while loggable's scheme test
 * ignores the case of the input.
 */
#include "app/deep_link.hpp"

#include <cctype>
#include <optional>

#include "base/build_config.hpp"
#include "base/log.hpp"
#include "core/transparency.hpp"

namespace talvora::deep_link {
namespace {

// This text must follow the scheme directly; is_auth_callback checks the scheme first and then
// this suffix.
constexpr std::string_view kCallbackPath = "://auth/callback";

bool has_app_scheme(std::string_view text) {
  const std::string_view scheme = build::kUrlScheme;
  // "scheme" alone fails, while "scheme:" passes; only the input is lowered, so the constant is
  // compared exactly as it is written.
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
  }
  return true;
}

// "scheme:" as a URL parser would accept it: a letter, then letters, digits, '+', '-', '.'.
bool looks_like_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// A text in list notation: quoted, with quotes, backslashes and control characters escaped so
// an argument can never break the line it is printed in.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          constexpr char kHex[] = "0123456789abcdef";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Accepts either an array or a string holding an array; parsing with exceptions off yields a
// discarded value on bad text. A single non-string or non-URL item rejects the whole list, and an
// empty array gives an empty list.
std::optional<std::vector<std::string>> parse_url_list(const nlohmann::json& payload) {
  nlohmann::json parsed;
  const nlohmann::json* list = &payload;
  if (payload.is_string()) {
    parsed = nlohmann::json::parse(payload.get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    list = &parsed;
  }
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : *list) {
    if (!item.is_string() || !looks_like_url(item.get_ref<const std::string&>())) {
      return std::nullopt;
    }
    urls.push_back(item.get<std::string>());
  }
  return urls;
}

// Does nothing when there is no main window.
void bring_main_window_forward(const AppHandle& app) {
  if (auto window = app.shell->window("main")) transparency::bring_forward(app, *window);
}

}  // namespace

bool is_auth_callback(std::string_view url) {
  const std::string_view scheme = build::kUrlScheme;
  // This is only a prefix test, so "…auth/callbackX" matches as well.
  return url.starts_with(scheme) && url.substr(scheme.size()).starts_with(kCallbackPath);
}

// The query of a callback carries the tokens. Any URL of our own scheme is cut before its query
// and fragment, so a mistyped callback path cannot leak them either; other texts stay whole.
std::string loggable(std::string_view url) {
  if (!has_app_scheme(url)) return std::string(url);
  return std::string(url.substr(0, url.find_first_of("?#")));
}

void store_launch_urls(const AppHandle& app, const std::vector<std::string>& urls) {
  std::optional<std::string> callback;
  for (const auto& url : urls) {
    logs::out("[deep-link] Launch URL: " + loggable(url));
    if (is_auth_callback(url)) callback = url;
  }
  // Every URL is logged but only the last callback is kept; when there is none, the pending value
  // is left as it was.
  if (callback) app.state->pending_deep_link.set(std::move(callback));
}

void handle_new_urls(const AppHandle& app, const nlohmann::json& payload) {
  const auto urls = parse_url_list(payload);
  // An unparseable payload is dropped without any log line.
  if (!urls) return;
  for (const auto& url : *urls) {
    logs::out("[deep-link] Received URL: " + loggable(url));
    if (!is_auth_callback(url)) continue;
    logs::out("[deep-link] Auth callback detected, emitting event");
    (void)app.emit("auth-callback", url);
    // The window is raised once for each callback URL, after its event is emitted.
    bring_main_window_forward(app);
  }
}

// The program path is quoted and logged along with the other arguments.
void handle_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
  std::string list;
  for (const auto& arg : args) {
    if (!list.empty()) list += ", ";
    list += quote(loggable(arg));
  }
  logs::out("[single-instance] Second instance args: [" + list + "]");
  for (const auto& arg : args) {
    if (!is_auth_callback(arg)) continue;
    logs::out("[single-instance] Forwarding auth callback to running instance");
    (void)app.emit("auth-callback", arg);
  }
  // Runs even when no argument is a callback, so a plain second launch still raises the window.
  bring_main_window_forward(app);
}

}  // namespace talvora::deep_link
