// Where the page's invocations go: the application's own commands (InvokeRouter) and the
// application's own facilities ("plugin:<name>|<operation>").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvora::shell {

// The router of the application's own commands. dispatch() answers whether it handled the name;
// when it did, respond is called, on any thread, with ok and the JSON text of the value or error.
// The page bridge hands it the arguments parsed (always an object) and a responder that answers
// the page once at most.
class InvokeRouter {
 public:
  virtual ~InvokeRouter() = default;
  using Respond = std::function<void(bool ok, std::string json)>;
  virtual bool dispatch(const std::string& name, nlohmann::json args, Respond respond) = 0;
};

// A facility of the application's own ("updater"): answers one operation once through the
// responder, from any thread.
using FacilityHandler = std::function<void(std::string_view operation, const nlohmann::json& args,
                                           InvokeRouter::Respond respond)>;

}  // namespace talvora::shell
