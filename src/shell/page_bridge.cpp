/*
 * Turns each message from the page into one answer. handle() parses it with a nesting cap and
 * needs an object with a string "cmd". Commands starting with "plugin:" must pass config_.allows()
 * and go to handle_facility(); any other command goes to router_. handle_facility() answers a few
 * event and app queries itself. It then tries a facility registered in facilities_ under the name
 * between "plugin:" and "|". Otherwise read_facility_request() turns the command into a typed
 * request that host_ performs. Every answer passes through a wrapper that lets only the first
 * response through.
 */
#include "shell/page_bridge.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "base/invoke_args.hpp"
#include "base/log.hpp"

namespace talvora::shell {

namespace {

// Deeper messages are refused before anything walks them recursively.
constexpr std::size_t kMaxNesting = 256;

// The text becomes a JSON string literal, so quotes and control characters in it are escaped.
std::string error_json(const std::string& text) { return json_text(Json(text)); }

// Window operations that take no arguments map straight to their WindowOp value.
constexpr std::array<std::pair<std::string_view, facility::WindowOp>, 14> kWindowOps = {{
    {"start_dragging", facility::WindowOp::StartDragging},
    {"outer_position", facility::WindowOp::OuterPosition},
    {"inner_position", facility::WindowOp::InnerPosition},
    {"outer_size", facility::WindowOp::OuterSize},
    {"inner_size", facility::WindowOp::InnerSize},
    {"scale_factor", facility::WindowOp::ScaleFactor},
    {"is_visible", facility::WindowOp::IsVisible},
    {"is_focused", facility::WindowOp::IsFocused},
    {"is_decorated", facility::WindowOp::IsDecorated},
    {"is_resizable", facility::WindowOp::IsResizable},
    {"title", facility::WindowOp::Title},
    {"show", facility::WindowOp::Show},
    {"hide", facility::WindowOp::Hide},
    {"set_focus", facility::WindowOp::SetFocus},
}};

// Two numbers of a window request, each within the window extent (sizes not negative).
ShellResult<std::pair<double, double>> extent_pair(std::string_view cmd, const Json& args,
                                                   std::string_view first, std::string_view second,
                                                   bool size) {
  auto a = number_arg(args, cmd, first);
  if (!a) return std::unexpected(a.error());
  auto b = number_arg(args, cmd, second);
  if (!b) return std::unexpected(b.error());
  const double low = size ? 0.0 : -kMaxWindowExtent;
  for (double v : {*a, *b}) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too.
    if (!(v >= low && v <= kMaxWindowExtent)) {
      return std::unexpected(std::string(size ? "invalid window size" : "invalid window position"));
    }
  }
  return std::make_pair(*a, *b);
}

bool word_char(char c) {
  // ASCII letters, digits and underscore only.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A fault while handling a message: logged, and answered when the answer can still be given.
void answer_fault(const InvokeRouter::Respond& respond, const char* what) noexcept {
  try {
    logs::err({"[shell] invocation failed internally", what ? ": " : "", what ? what : ""});
    // The page sees "internal error: <what>", or just "internal error" for an unknown exception.
    respond(false, error_json(what ? std::string("internal error: ") + what : "internal error"));
  } catch (...) {
    // Nothing left to answer with.
  }
}

}  // namespace

std::string event_message(std::string_view event, const Json& payload) {
  // With event "x" and payload 1 this gives {"event":"x","payload":1}.
  return json_text(Json{{"event", event}, {"payload", payload}});
}

// mailto:, tel:, http:// or https:// followed by a word character and at least one more
// character, on one line.
bool openable_url(const std::string& url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    return rest.size() >= 2 && word_char(rest.front()) &&
           rest.find_first_of("\r\n") == std::string_view::npos;
  }
  return false;
}

ShellResult<FacilityRequest> read_facility_request(std::string_view cmd, const Json& args) {
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = string_arg(args, cmd, "event");
    if (!event) return std::unexpected(event.error());
    // A missing payload stays JSON null.
    Json payload;
    if (args.is_object()) {
      if (auto it = args.find("payload"); it != args.end()) payload = *it;
    }
    return facility::Emit{std::move(*event), std::move(payload)};
  }
  if (cmd == "plugin:shell|open") {
    auto path = string_arg(args, cmd, "path");
    if (!path) return std::unexpected(path.error());
    if (!openable_url(*path)) return std::unexpected("Not allowed to open path " + *path);
    return facility::OpenUrl{std::move(*path)};
  }
  if (cmd == "plugin:process|restart") return facility::Restart{};
  if (cmd == "plugin:process|exit") {
    // A missing code means 0, and the int bounds keep the cast exact.
    auto code = integer_arg(args, cmd, "code", INT_MIN, INT_MAX, 0);
    if (!code) return std::unexpected(code.error());
    return facility::Exit{static_cast<int>(*code)};
  }
  constexpr std::string_view kUpdater = "plugin:updater|";
  if (cmd.starts_with(kUpdater)) {
    // Everything after the prefix is the updater's operation; arguments that are not an object
    // become an empty object.
    return facility::Updater{std::string(cmd.substr(kUpdater.size())),
                             args.is_object() ? args : Json::object()};
  }
  constexpr std::string_view kWindow = "plugin:window|";
  if (cmd.starts_with(kWindow)) {
    const std::string_view op = cmd.substr(kWindow.size());
    for (const auto& [name, value] : kWindowOps) {
      if (op == name) return value;
    }
    if (op == "set_position") {
      auto xy = extent_pair(cmd, args, "x", "y", false);
      if (!xy) return std::unexpected(xy.error());
      return facility::SetPosition{xy->first, xy->second};
    }
    // Both sizes share the same check: non-negative and at most kMaxWindowExtent.
    if (op == "set_size" || op == "set_min_size") {
      auto wh = extent_pair(cmd, args, "width", "height", true);
      if (!wh) return std::unexpected(wh.error());
      if (op == "set_size") return facility::SetSize{wh->first, wh->second};
      return facility::SetMinSize{wh->first, wh->second};
    }
  }
  // An unknown window operation also ends here.
  return std::unexpected(std::string(cmd) + " is not available on this platform");
}

void PageBridge::handle(std::string_view message, const InvokeRouter::Respond& respond) noexcept {
  // The responder is called once at most, also when a fault interrupts an answer under way.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared because copies of once may reach the router and answer from other threads;
  // exchange() lets only the first caller through.
  InvokeRouter::Respond once = [answered, respond](bool ok, std::string json) {
    if (!answered->exchange(true)) respond(ok, std::move(json));
  };
  try {
    bool too_deep = false;
    Json request = Json::parse(
        message,
        [&too_deep](int depth, Json::parse_event_t, Json&) {
          // After the first value deeper than kMaxNesting, every callback returns false, so
          // nothing further is kept. The false third argument makes parse errors yield a discarded
          // value instead of throwing.
          if (static_cast<std::size_t>(depth) > kMaxNesting) too_deep = true;
          return !too_deep;
        },
        false);
    if (too_deep) return once(false, error_json("invalid invocation: nested too deeply"));
    if (request.is_discarded() || !request.is_object()) {
      return once(false, error_json("invalid invocation"));
    }
    auto cmd_it = request.find("cmd");
    if (cmd_it == request.end() || !cmd_it->is_string()) {
      return once(false, error_json("invalid invocation"));
    }
    const std::string cmd = cmd_it->get<std::string>();
    Json args = Json::object();
    // A missing or non-object "args" becomes an empty object, so handlers always receive an
    // object.
    if (auto it = request.find("args"); it != request.end() && it->is_object()) {
      args = std::move(*it);
    }
    if (cmd.starts_with("plugin:")) {
      // Only "plugin:" commands are checked against the capability table; application commands go
      // straight to the router.
      if (!config_.allows(cmd)) {
        return once(false,
                    error_json(cmd + " not allowed. Command not found in the capability table"));
      }
      return handle_facility(cmd, args, once);
    }
    // False means the router does not know the name. When it returns true, the router answers
    // through once itself.
    if (!router_.dispatch(cmd, std::move(args), once)) {
      once(false, error_json("Command " + cmd + " not found"));
    }
  } catch (const std::exception& e) {
    // A fault is answered through once, so an answer already sent is not repeated.
    answer_fault(once, e.what());
  } catch (...) {
    answer_fault(once, nullptr);
  }
}

void PageBridge::handle_facility(const std::string& cmd, const Json& args,
                                 const InvokeRouter::Respond& respond) {
  auto ok = [&](const Json& value) { respond(true, json_text(value)); };
  auto fail = [&](const std::string& text) { respond(false, error_json(text)); };
  // Listener ids come from an increasing counter; unlisten only acknowledges.
  if (cmd == "plugin:event|listen") return ok(next_listener_id_.fetch_add(1));
  if (cmd == "plugin:event|unlisten") return ok(nullptr);
  if (cmd == "plugin:app|version") return ok(config_.version);
  if (cmd == "plugin:app|name") return ok(config_.product_name);
  if (cmd == "plugin:app|identifier") return ok(config_.identifier);
  const auto bar = cmd.find('|');
  if (bar != std::string::npos) {
    // 7 is the length of "plugin:". For example, "plugin:updater|check" looks up "updater" with
    // operation "check", and a registered facility takes precedence over the built-in requests
    // below.
    const std::string_view name = std::string_view(cmd).substr(7, bar - 7);
    if (auto it = facilities_.find(name); it != facilities_.end()) {
      return it->second(std::string_view(cmd).substr(bar + 1), args, respond);
    }
  }
  auto request = read_facility_request(cmd, args);
  if (!request) return fail(request.error());
  // host_ performs the request and returns the JSON value that becomes the answer, or an error
  // text.
  auto result = host_.perform(*request);
  if (!result) return fail(result.error());
  ok(*result);
}

}  // namespace talvora::shell
