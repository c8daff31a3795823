// The static configuration the shell is driven by: identity, the single window, the page's
// source, the deep-link scheme, and which facility commands the page may invoke.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvora::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool content_protected = false;
  bool file_drop = true;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // also the D-Bus name of the single instance
  std::string description;
  std::string url_scheme;              // deep links arrive as <scheme>://...
  std::string page_path;               // "index.html"
  std::optional<std::string> dev_url;  // development server used instead of the embedded page
  // Development settings are honoured (TALVORA_RESOURCE_DIR, TALVORA_DEVTOOLS); never in a
  // release build.
  bool development = false;
  WindowConfig window;
  // "plugin:<facility>|<operation>" names the page may invoke.
  std::set<std::string, std::less<>> allowed_facility_commands;
  std::string update_endpoint;
  std::string update_public_key;

  bool allows(std::string_view facility_command) const {
    return allowed_facility_commands.contains(facility_command);
  }
};

}  // namespace talvora::shell
