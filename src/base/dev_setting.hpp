// Development-only settings from the environment (an extra CA, a stand-in host): honoured only
// in builds whose development settings are on.
#pragma once

#include <optional>
#include <string>

namespace talvora {

// The variable's value when development settings are on and it is set and not empty.
std::optional<std::string> dev_setting(const char* name);

}  // namespace talvora
