#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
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

constexpr std::string_view kActionPrefix = "--";

std::string option_of(const std::string& action) { return std::string(kActionPrefix) + action; }

std::string joined_options(const std::vector<std::string>& actions) {
  std::string text;
  for (const auto& action : actions) text += (text.empty() ? "" : " ") + option_of(action);
  return text;
}

// A later launch handed over to this instance: its actions run here, as the global shortcuts
// would; without actions it is a sign-in hand-off (or nothing).
void handle_second_launch(const AppHandle& app, const std::vector<std::string>& args,
                          const std::string& cwd) {
  auto launch = read_launch(args);
  if (!launch) {
    // The launching process refuses such arguments itself; another version of it may not.
    logs::err({"[command-line] a second launch was ignored: ", launch.error()});
    return;
  }
  if (launch->actions.empty()) {
    deep_link::handle_second_instance(app, args, cwd);
    return;
  }
  for (const auto& action : launch->actions) {
    logs::out({"[command-line] ", option_of(action), " from a second launch"});
    shortcuts::by_id(action)->action(app);
  }
}

std::expected<void, std::string> setup(shell::ShellBackend& shell, const AppHandle& app,
                                       const std::vector<std::string>& launch_actions) {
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
  // Actions are for a running instance. This launch started one: its window is shown, which is
  // what a toggle would bring, and listening cannot start before the page is signed in and
  // listens. Applying them now would undo the start (or be lost), so they only leave a line.
  if (!launch_actions.empty()) {
    logs::out({"[command-line] ", joined_options(launch_actions),
               ": no running Talvora to hand it to; this launch started Talvora normally and did "
               "not apply it"});
  }
  // The first start of an installed update keeps it.
  updater::confirm_started();
  return {};
}

}  // namespace

std::expected<Launch, std::string> read_launch(const std::vector<std::string>& args) {
  Launch launch;
  bool other_arguments = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 || !arg.starts_with("-")) {
      other_arguments = other_arguments || i > 0;
      launch.shell_args.push_back(arg);
    } else if (arg == "--automation") {
      launch.automation = true;
    } else if (arg == "--version") {
      launch.version = true;
    } else if (arg == "--help") {
      launch.help = true;
    } else if (arg.starts_with(kActionPrefix) &&
               shortcuts::by_id(arg.substr(kActionPrefix.size())) != nullptr) {
      launch.actions.push_back(arg.substr(kActionPrefix.size()));
      launch.shell_args.push_back(arg);
    } else {
      return std::unexpected("unknown option " + arg);
    }
  }
  if (!launch.actions.empty() && other_arguments) {
    return std::unexpected(joined_options(launch.actions) + ": actions take no other arguments");
  }
  return launch;
}

std::string usage() {
  std::string text =
      "Usage: talvora [URL]\n"
      "       talvora ACTION...\n"
      "\n"
      "Starts Talvora, or hands the URL (talvora://...) to the running Talvora.\n"
      "\n"
      "Actions, carried out by the running Talvora (for desktops where its global shortcuts\n"
      "do not work, such as Wayland sessions):\n";
  for (const auto& shortcut : shortcuts::all()) {
    std::string option = "  " + option_of(shortcut.key.id);
    option.resize(22, ' ');
    text += option + shortcut.key.description + "\n";
  }
  text +=
      "\n"
      "  --help              Show this text\n"
      "  --version           Show the version\n";
  return text;
}

int run(int argc, char** argv) {
  if (auto status = updater::finish_update(argc, argv)) return *status;
  auto launch = read_launch(std::vector<std::string>(argv, argv + argc));
  if (!launch) {
    logs::err({"talvora: ", launch.error(), "\nTry 'talvora --help' for the options."});
    return 2;
  }
  if (launch->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (launch->version) {
    logs::out({"talvora ", build::kVersion});
    return 0;
  }
  shell::prepare_process();
  std::vector<char*> args;
  for (auto& arg : launch->shell_args) args.push_back(arg.data());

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
        handle_second_launch(app, second_args, cwd);
      });

  // 6. Run.
  int argc2 = static_cast<int>(args.size());
  args.push_back(nullptr);
  const shell::RunOptions options{.automation = launch->automation,
                                  .hand_off_only = !launch->actions.empty()};
  const auto ran = shell.run(argc2, args.data(), options, [&shell, app, &launch]() {
    return setup(shell, app, launch->actions);
  });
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
