#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/app_config.hpp"
#include "app/deep_link.hpp"
#include "app/dispatcher.hpp"
#include "app/shortcuts.hpp"
#include "base/build_config.hpp"
#include "base/log.hpp"
#include "core/blocking.hpp"
#include "core/transparency.hpp"
#include "platform/desktop_session.hpp"
#include "shell/c_entry.hpp"
#include "shell/shell_backend.hpp"
#include "updater/facility.hpp"
#include "updater/first_start.hpp"

namespace talvora {

namespace {

std::expected<void, std::string> setup(shell::ShellBackend& shell, const AppHandle& app) {
  // 1. No taskbar or pager entry: set on the window at creation (skip hints).
  // 2. The hook must run on the main thread.
  if (!shell.is_main_thread()) {
    logs::err("setup() must run on the main thread");
    std::abort();
  }
  // 3. Early transparency on the application's active window.
  shell.make_active_window_clear();
  auto window = shell.window("main");
  // 4. The native objects of the window: make them transparent and keep them.
  if (window) {
    shell::NativeWindowPtrs ptrs = window->native_handles();
    shell::apply_native_transparency(ptrs);
    app.state->native_window->set(ptrs);
  }
  // 5. A sign-in callback that launched the application.
  deep_link::store_launch_urls(app, shell.launch_urls());
  // 6. URLs opened while running.
  shell.on_deep_link([app](const nlohmann::json& urls) { deep_link::handle_new_urls(app, urls); });
  // 7-8. Global shortcuts.
  if (auto r = shell.add_global_shortcut_facility(); !r) return std::unexpected(r.error());
  for (const auto& shortcut : shortcuts::all()) {
    auto action = shortcut.action;
    auto r = shell.register_global_shortcut(shortcut.key, [app, action]() { action(app); });
    if (!r) return std::unexpected(r.error());
  }
  if (window) {
    // 9. Window events that can lose the transparency.
    shell.on_window_event([app](shell::WindowEvent event) {
      using shell::WindowEvent;
      switch (event) {
        case WindowEvent::Resized:
        case WindowEvent::Moved:
        case WindowEvent::FocusGained:
        case WindowEvent::ScaleFactorChanged:
        case WindowEvent::ThemeChanged:
          if (auto w = app.shell->window("main")) transparency::reapply(app, *w);
          break;
        case WindowEvent::Destroyed:
          // The borrowed native objects die with the window.
          app.state->native_window->set(std::nullopt);
          break;
        default:
          break;
      }
    });
    // 10. The start-up re-application schedule.
    try {
      std::thread([app, window] {
        shell::guarded("the start-up transparency schedule",
                       [&] { transparency::startup_reapply(app, window); });
      }).detach();
    } catch (const std::system_error&) {
      logs::err("failed to spawn thread");
      std::abort();
    }
  }
  // The first start of an installed update keeps it.
  updater::confirm_started();
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    logs::out({"talvora ", build::kVersion});
    return 0;
  }
  if (auto status = updater::finish_update(argc, argv)) return *status;
  shell::prepare_process();
  bool automation = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
      continue;
    }
    args.push_back(argv[i]);
  }

  // 1. The managed state.
  static AppState state;
  // Commands and recognition tasks run on a small pool of worker threads; blocking calls on a
  // pool of their own.
  Executors executors;

  // 3. The command dispatcher.
  commands::CommandTable table;
  commands::register_all_commands(table);
  // How global shortcuts reach the app, for the page's help where only the desktop can bind them.
  table.add("global_shortcut_route",
            commands::blocking_command([](const AppHandle&, const commands::Json&) {
              return commands::CommandResult(commands::Json(
                  std::string(platform::await_shortcut_route_name(std::chrono::minutes(1)))));
            }));
  Dispatcher dispatcher(std::move(table), executors.runtime.get_executor());

  // 5. The static configuration.
  auto config = build_app_config();
  if (!config) {
    logs::err({"failed to build the application configuration: ", config.error().display()});
    std::exit(101);
  }

  // 2. Facilities: the shell brings shell-open, deep-link, single-instance, updater and process.
  const auto backend = shell::create_shell(std::move(*config), dispatcher);
  shell::ShellBackend& shell = *backend;
  AppHandle app{&shell, &state, executors.runtime.get_executor(),
                executors.blocking.get_executor()};
  updater::UpdaterFacility updates(updater::default_updater_settings());
  shell.add_facility("updater", [&updates](std::string_view operation, const nlohmann::json& args,
                                           shell::InvokeRouter::Respond respond) {
    updates.handle(operation, args, std::move(respond));
  });
  dispatcher.attach(app);
  shell.on_second_instance(
      [app](const std::vector<std::string>& second_args, const std::string& cwd) {
        deep_link::handle_second_instance(app, second_args, cwd);
      });

  // 6. Run.
  int argc2 = static_cast<int>(args.size());
  args.push_back(nullptr);
  const auto ran = shell.run(argc2, args.data(), {.automation = automation},
                             [&shell, app]() { return setup(shell, app); });
  if (!ran) {
    logs::err({"error while running Talvora: ", ran.error()});
    std::_Exit(1);
  }
  const int status = *ran;
  if (shell.restart_requested()) updater::restart(argv);
  // Nothing of the application's own runs at exit: running captures and tasks end with the process.
  std::fflush(nullptr);  // what libraries left in stdio buffers
  std::_Exit(status);
}

}  // namespace talvora
