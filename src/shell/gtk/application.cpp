/*
 * Wraps a GtkApplication. run() registers it on the session bus, opens the display only in the
 * instance that owns the name, and runs the loop. The command-line and open signals route the
 * first launch to the started callback once, and later launches and URLs to second_instance and
 * urls_opened. quit() and restart() store their status atomically and post the loop's end to the
 * main thread.
 */
#include "shell/gtk/application.hpp"

#include "base/log.hpp"
#include "platform/os_services.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_loop.hpp"

namespace talvora::shell::gtk {

Application::Application(std::string identifier, std::string url_scheme, Callbacks callbacks)
    : identifier_(std::move(identifier)),
      url_scheme_(std::move(url_scheme)),
      callbacks_(std::move(callbacks)) {}

Application::~Application() {
  if (app_ != nullptr) g_object_unref(app_);
}

ShellResult<void> Application::register_app(bool unique) {
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              G_APPLICATION_HANDLES_OPEN);
  // Without a session bus there is no name to own, so the application registers as non-unique and
  // runs on its own.
  if (!unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // run() may register twice; the second call drops the first application object before making a
  // new one.
  if (app_ != nullptr) g_object_unref(app_);
  app_ = gtk_application_new(identifier_.c_str(), flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot register the application: " + text);
  }
  return {};
}

ShellResult<int> Application::run(int argc, char** argv, const RunOptions& options) {
  const bool bus = platform::session_bus_reachable();
  // An automated launch goes on quietly without a bus, while a hand-off-only launch has nothing to
  // act on and fails.
  if (!bus && !options.automation) {
    if (options.hand_off_only) {
      return std::unexpected(std::string(
          "no D-Bus session bus, so no running instance can be reached; the command-line "
          "actions only act on a running instance (on X11 its global shortcuts work without a "
          "bus)"));
    }
    logs::out("[single-instance] No D-Bus session bus; running without single-instance hand-off");
  }
  if (auto registered = register_app(bus); !registered) return std::unexpected(registered.error());
  // A WebDriver's launch is never handed over, or the driver would lose it: when another
  // instance holds the name, it runs on its own. Otherwise second launches reach it like any.
  if (options.automation && g_application_get_is_remote(G_APPLICATION(app_))) {
    logs::out("[single-instance] Another instance is running; this automated one runs on its own");
    if (auto registered = register_app(false); !registered) {
      return std::unexpected(registered.error());
    }
  }
  // The first instance opens the display; a second one only hands its arguments over.
  if (!g_application_get_is_remote(G_APPLICATION(app_)) && !gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display ") +
                           (display != nullptr ? display : "(DISPLAY is not set)"));
  }
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  // A nonzero status from the loop wins; otherwise the status given to quit() is returned, so
  // quit(3) with a zero from the loop yields 3.
  return status != 0 ? status : exit_status_.load();
}

void Application::quit(int status) {
  exit_status_ = status;
  invoke_on_main([this]() {
    if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
  });
}

void Application::restart() {
  restart_requested_ = true;
  quit(0);
}

int Application::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  // On an exception the handler answers 1 as the launch's exit status.
  return guarded(
      "the command-line handler",
      [&] { return static_cast<Application*>(data)->handle_command_line(cmdline); }, 1);
}

int Application::handle_command_line(GApplicationCommandLine* cmdline) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(cmdline)) {
    const char* cwd = g_application_command_line_get_cwd(cmdline);
    callbacks_.second_instance(args, cwd != nullptr ? cwd : "");
    return 0;
  }
  // The launch was already handled, for instance by an open signal that came first.
  if (started_) return 0;
  const std::string scheme_prefix = url_scheme_ + ":";
  std::vector<std::string> urls;
  // Index 0 is the program path. Only arguments starting with the scheme and a colon are kept:
  // with scheme x, x:join stays and --flag is dropped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with(scheme_prefix)) urls.push_back(args[i]);
  }
  start(std::move(urls));
  return 0;
}

void Application::on_open(GApplication*, GFile** files, gint n_files, const gchar*, gpointer data) {
  guarded("the open handler",
          [&] { static_cast<Application*>(data)->handle_open(files, n_files); });
}

void Application::handle_open(GFile** files, gint n_files) {
  Json urls = Json::array();
  for (gint i = 0; i < n_files; ++i) {
    GCharPtr uri(g_file_get_uri(files[i]));
    urls.push_back(uri.get());
  }
  // URLs opened before the launch was handled become that launch's URLs.
  if (!started_) {
    std::vector<std::string> launch_urls;
    for (const auto& url : urls) launch_urls.push_back(url.get<std::string>());
    start(std::move(launch_urls));
    return;
  }
  callbacks_.urls_opened(urls);
}

void Application::start(std::vector<std::string> launch_urls) {
  // Set before the callback, so that signals arriving during it count as later events.
  started_ = true;
  callbacks_.started(std::move(launch_urls));
}

}  // namespace talvora::shell::gtk
