// The Linux backend of the shell seam: it puts together the application (application.hpp), the
// main window with the page's view (page_host.hpp), its events (window_events.hpp) and the window
// object (gtk_window_handle.hpp), and carries out the facilities the page may use, the clipboard
// and the global shortcuts.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/application.hpp"
#include "shell/gtk/clipboard_writer.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_host.hpp"
#include "shell/gtk/window_events.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell_backend.hpp"
#include "shell/shell_config.hpp"

namespace talvora::shell::gtk {

class GlobalShortcuts;
class GtkWindowHandle;

class GtkShell final : public ShellBackend, private FacilityHost {
 public:
  GtkShell(ShellConfig config, InvokeRouter& router);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // ShellBackend
  ShellResult<int> run(int argc, char** argv, RunOptions options, SetupHook setup) override;
  bool restart_requested() const override { return application_.restart_requested(); }
  void add_facility(std::string name, FacilityHandler handler) override;
  ShellResult<void> add_global_shortcut_facility() override;
  ShellResult<void> register_global_shortcut(const GlobalShortcut& shortcut,
                                             std::function<void()> on_press) override;
  bool make_active_window_clear() override;

  // Shell
  std::shared_ptr<Window> window(std::string_view label) override;
  ShellResult<void> emit(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void exit(int status) override;
  ShellResult<void> open_url(const std::string& url) override;
  ShellResult<void> set_clipboard_text(const std::string& text) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::vector<std::string> launch_urls() const override;
  void on_deep_link(std::function<void(const Json& urls)> listener) override;
  void on_second_instance(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)> listener)
      override;
  void on_window_event(std::function<void(WindowEvent)> listener) override;

  // The page's inspector (TALVORA_DEVTOOLS): development builds only.
  bool developer_tools() const;

  // Main thread: tells the window-event listeners.
  void fire_window_event(WindowEvent event) noexcept;

  // Runs fn on the main thread and waits for its result (directly when already there).
  template <class F>
  auto call_on_main(F&& fn) -> decltype(fn());

 private:
  struct Listeners;

  void forget_main_window() noexcept;
  // FacilityHost: main thread.
  ShellResult<Json> perform(const FacilityRequest& request) override;

  void create_main_window();

  ShellConfig config_;
  InvokeRouter& router_;
  PageBridge bridge_;
  RunOptions options_;
  SetupHook setup_;
  std::thread::id main_thread_;
  std::unique_ptr<Listeners> listeners_;
  Application application_;
  PageHost page_;
  WindowEvents window_events_;
  // Cleared when the window is destroyed.
  GtkWindow* gtk_window_ = nullptr;
  std::shared_ptr<GtkWindowHandle> main_window_;
  ClipboardWriter clipboard_;
  std::vector<std::string> launch_urls_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

template <class F>
auto GtkShell::call_on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (is_main_thread()) return fn();
  std::promise<R> promise;
  auto future = promise.get_future();
  invoke_on_main([&]() {
    // A fault reaches the waiting caller instead of the main loop.
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value();
      } else {
        promise.set_value(fn());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return future.get();
}

}  // namespace talvora::shell::gtk
