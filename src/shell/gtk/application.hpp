// The GtkApplication behind the shell: registration as the single instance on the session bus,
// the command line of this launch and the ones later launches hand over, URLs opened while it
// runs, the event loop, and the exit status (with a restart when asked).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/shell.hpp"
#include "shell/shell_backend.hpp"

namespace talvora::shell::gtk {

class Application {
 public:
  // Each called on the main thread.
  struct Callbacks {
    // This instance's own launch, once: the URLs of the application's scheme it carried.
    std::function<void(std::vector<std::string> launch_urls)> started;
    // A later launch handed over to this instance: its arguments (program path first) and its
    // working directory.
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>
        second_instance;
    // URLs opened while this instance runs (a JSON array of strings).
    std::function<void(const Json& urls)> urls_opened;
  };

  Application(std::string identifier, std::string url_scheme, Callbacks callbacks);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers the application and runs the event loop until quit(); a launch that finds another
  // instance hands its arguments over and returns that instance's answer.
  ShellResult<int> run(int argc, char** argv, const RunOptions& options);
  // Any thread: ends the event loop with this status.
  void quit(int status);
  // Any thread: ends the event loop with status 0 and asks for a restart.
  void restart();
  bool restart_requested() const { return restart_requested_; }
  // The toolkit's application (null before run()).
  GtkApplication* gtk() const { return app_; }
  // Whether this instance's own launch has been handled (its window was created).
  bool started() const { return started_; }

 private:
  static int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
  static void on_open(GApplication* app, GFile** files, gint n_files, const gchar* hint,
                      gpointer self);
  // Creates and registers the toolkit's application: as the single instance on the session bus
  // (or a handle on the instance that already is), or on its own.
  ShellResult<void> register_app(bool unique);
  int handle_command_line(GApplicationCommandLine* cmdline);
  void handle_open(GFile** files, gint n_files);
  void start(std::vector<std::string> launch_urls);

  std::string identifier_;
  std::string url_scheme_;
  Callbacks callbacks_;
  GtkApplication* app_ = nullptr;
  bool started_ = false;
  std::atomic<int> exit_status_{0};
  std::atomic<bool> restart_requested_{false};
};

}  // namespace talvora::shell::gtk
