/*
 * Builds the shell configuration from build constants and rejects a version that is not in
 * semantic-version form, returning an error instead of a partial configuration. It fills in the
 * identity, the update endpoint and key, and the single frameless, transparent, always-on-top
 * "main" window. It also collects the facility commands the page may invoke as
 * "plugin:<facility>|<operation>" strings in allowed_facility_commands. Only the operations listed
 * in the allow calls get an entry.
 */
#include "app/app_config.hpp"

#include <cstdlib>
#include <regex>

#include "base/build_config.hpp"

namespace talvora {

namespace {

// Each operation becomes one entry; for example, allow(config, "shell", {"open"}) inserts
// "plugin:shell|open".
void allow(shell::ShellConfig& config, std::string_view facility,
           std::initializer_list<std::string_view> operations) {
  for (auto op : operations) {
    config.allowed_facility_commands.insert("plugin:" + std::string(facility) + "|" +
                                            std::string(op));
  }
}

}  // namespace

Result<shell::ShellConfig> build_app_config() {
  shell::ShellConfig config;
  config.product_name = build::kProductName;
  config.version = build::kVersion;
  // Static, so the pattern is compiled once. It accepts "1.2.3", "1.2.3-beta.1" and
  // "1.2.3+build.5" but rejects "1.2" and "v1.2.3".
  static const std::regex kSemver(R"(^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (!std::regex_match(config.version, kSemver)) {
    return fail(AppError::other("invalid version " + config.version));
  }
  config.identifier = build::kAppIdentifier;
  config.description = "AI-powered interview assistant";
  config.url_scheme = build::kUrlScheme;
  config.page_path = "index.html";
  config.development = build::kDevSettings;
  // The environment variable takes effect only in builds with development settings; otherwise it
  // is ignored even when set.
  if (const char* dev = std::getenv("TALVORA_DEV_URL"); dev != nullptr && build::kDevSettings) {
    config.dev_url = dev;
  }
  config.update_endpoint = build::kUpdateEndpoint;
  config.update_public_key = build::kUpdatePublicKey;

  // The minimum size equals the starting size of 440 by 360, so the window can grow but never
  // shrink below where it starts.
  shell::WindowConfig& w = config.window;
  w.label = "main";
  w.title = "Talvora";
  w.width = 440;
  w.height = 360;
  w.min_width = 440;
  w.min_height = 360;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible = true;
  w.focused = true;
  w.resizable = true;
  w.content_protected = true;
  w.file_drop = true;

  // Each call lists the operations of one facility; a facility or operation left out of these
  // lists gets no entry in the allowlist.
  allow(config, "app",
        {"name", "version", "identifier", "bundle_type", "framework_version", "register_listener",
         "remove_listener"});
  allow(config, "deep-link", {"get_current"});
  allow(config, "event", {"emit", "emit_to", "listen", "unlisten"});
  allow(config, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
  allow(config, "menu",
        {"new",
         "append",
         "prepend",
         "insert",
         "remove",
         "remove_at",
         "items",
         "get",
         "popup",
         "create_default",
         "set_as_app_menu",
         "set_as_window_menu",
         "set_as_windows_menu_for_nsapp",
         "set_as_help_menu_for_nsapp",
         "text",
         "set_text",
         "is_enabled",
         "set_enabled",
         "set_accelerator",
         "is_checked",
         "set_checked",
         "set_icon"});
  allow(config, "path",
        {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
         "is_absolute"});
  allow(config, "process", {"exit", "restart"});
  allow(config, "resources", {"close"});
  allow(config, "shell", {"open"});
  allow(
      config, "tray",
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"});
  allow(config, "updater", {"check", "download", "install", "download_and_install"});
  allow(config, "webview",
        {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  // With decorations off, the page moves and sizes the window through operations such as
  // start_dragging, set_size and set_position.
  allow(config, "window",
        {"get_all_windows",
         "scale_factor",
         "inner_position",
         "outer_position",
         "inner_size",
         "outer_size",
         "is_fullscreen",
         "is_minimized",
         "is_maximized",
         "is_focused",
         "is_decorated",
         "is_resizable",
         "is_maximizable",
         "is_minimizable",
         "is_closable",
         "is_visible",
         "is_enabled",
         "is_always_on_top",
         "title",
         "current_monitor",
         "primary_monitor",
         "monitor_from_point",
         "available_monitors",
         "cursor_position",
         "theme",
         "internal_toggle_maximize",
         "show",
         "hide",
         "set_focus",
         "set_size",
         "set_min_size",
         "set_position",
         "start_dragging"});
  // Reached only after the version check passed.
  return config;
}

}  // namespace talvora
