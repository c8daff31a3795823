// The static application configuration: identity, the window "main", the page and the facility
// commands the page may invoke.
#pragma once

#include "base/app_error.hpp"
#include "shell/shell_config.hpp"

namespace talvora {

Result<shell::ShellConfig> build_app_config();

}  // namespace talvora
