// The page's side of the shell, independent of the window toolkit: one raw message from the
// bridge's isolated world is parsed, checked against the capability table and either routed to
// the application's commands or read into a facility request that the platform backend carries
// out. Arguments are read with the application's own readers; whatever the page sends is
// answered, exactly once, and never takes the process down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "shell/invoke_router.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace talvora::shell {

namespace facility {
struct Emit {
  std::string event;
  Json payload;
};
struct OpenUrl {
  std::string url;
};
struct Exit {
  int code = 0;
};
struct Restart {};
// "plugin:updater|<operation>" with its arguments as sent.
struct Updater {
  std::string operation;
  Json args;
};
// Window queries and actions without arguments.
enum class WindowOp {
  StartDragging,
  OuterPosition,
  InnerPosition,
  OuterSize,
  InnerSize,
  ScaleFactor,
  IsVisible,
  IsFocused,
  IsDecorated,
  IsResizable,
  Title,
  Show,
  Hide,
  SetFocus
};
// Physical pixels, as the page sends them; the backend converts with its scale factor.
struct SetPosition {
  double x = 0;
  double y = 0;
};
struct SetSize {
  double width = 0;
  double height = 0;
};
struct SetMinSize {
  double width = 0;
  double height = 0;
};
}  // namespace facility

using FacilityRequest =
    std::variant<facility::Emit, facility::OpenUrl, facility::Exit, facility::Restart,
                 facility::Updater, facility::WindowOp, facility::SetPosition, facility::SetSize,
                 facility::SetMinSize>;

// Carries out facility requests on the main thread; answers the JSON value or an error text.
class FacilityHost {
 public:
  virtual ~FacilityHost() = default;
  virtual ShellResult<Json> perform(const FacilityRequest& request) = 0;
};

// Reads a facility command and its arguments into a request; errors are the texts the page gets.
ShellResult<FacilityRequest> read_facility_request(std::string_view cmd, const Json& args);

// The body of the function that hands an event to the page's listeners, run in the bridge's
// isolated world with the event's JSON text as its argument `message`. One body for every event:
// the engine compiles it once, where a script per event would be compiled per event.
inline constexpr const char* kDeliverBody =
    "globalThis.__talvoraDeliver && globalThis.__talvoraDeliver(message);";

// The JSON text of { event, payload } that `kDeliverBody` receives. Payloads carry outside bytes
// (URLs, device names): invalid UTF-8 is replaced, never thrown on.
std::string event_message(std::string_view event, const Json& payload);

// The shell's default check for URLs the page may open in the browser.
bool openable_url(const std::string& url);

class PageBridge {
 public:
  PageBridge(const ShellConfig& config, InvokeRouter& router, FacilityHost& host)
      : config_(config), router_(router), host_(host) {}

  // A facility of the application's own ("updater"): allowed "plugin:<name>|<operation>"
  // invocations go to `handler`, which answers once through the responder (from any thread).
  // Add before messages arrive.
  void add_facility(std::string name, FacilityHandler handler) {
    facilities_.insert_or_assign(std::move(name), std::move(handler));
  }

  // One message from the isolated world (the JSON text of {cmd, args}). respond is called
  // exactly once, on this thread for facilities and refusals, on any thread for commands.
  void handle(std::string_view message, const InvokeRouter::Respond& respond) noexcept;

 private:
  void handle_facility(const std::string& cmd, const Json& args,
                       const InvokeRouter::Respond& respond);

  const ShellConfig& config_;
  InvokeRouter& router_;
  FacilityHost& host_;
  std::atomic<std::uint64_t> next_listener_id_{1};
  std::map<std::string, FacilityHandler, std::less<>> facilities_;
};

}  // namespace talvora::shell
