/*
 * Reads an environment variable only in builds with development settings on; an unset or empty
 * value yields nothing.
 */
#include "base/dev_setting.hpp"

#include <cstdlib>

#include "base/build_config.hpp"

namespace talvora {

std::optional<std::string> dev_setting(const char* name) {
  if (!build::kDevSettings) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace talvora
