// The Linux backend of the shell seam: GtkApplication + GtkWindow + WebKitWebView.
#pragma once

#include <atomic>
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
  bool restart_requested() const override { return restart_requested_; }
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

  static int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
  static void on_open(GApplication* app, GFile** files, gint n_files, const gchar* hint,
                      gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  int handle_command_line(GApplicationCommandLine* cmdline);
  void handle_open(GFile** files, gint n_files);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void receive_script_message(JSCValue* value, WebKitScriptMessageReply* reply, bool& handed_over);
  void forget_main_window() noexcept;
  void stop_theme_watch() noexcept;
  // FacilityHost: main thread.
  ShellResult<Json> perform(const FacilityRequest& request) override;

  void create_main_window();
  WebKitWebView* create_web_view();
  void attach_window_signals();
  std::string app_origin() const;
  std::string page_origin() const;
  std::string page_url() const;
  void deliver_to_page(std::string message);
  void store_clipboard(GtkClipboard* clipboard);

  ShellConfig config_;
  InvokeRouter& router_;
  PageBridge bridge_;
  RunOptions options_;
  SetupHook setup_;
  std::thread::id main_thread_;
  GtkApplication* app_ = nullptr;
  bool window_created_ = false;
  // Cleared when the window is destroyed.
  GtkWindow* gtk_window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<GtkWindowHandle> main_window_;
  gulong theme_watch_ = 0;  // the settings' handler that forwards theme changes
  // Main thread: a hand-over to the clipboard manager is under way, and whether newer text came
  // meanwhile.
  bool storing_clipboard_ = false;
  bool clipboard_changed_ = false;
  std::vector<std::string> launch_urls_;
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::atomic<int> exit_status_{0};
  bool restart_requested_ = false;
  struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
  } geometry_;
  // The last pointer press inside the view, needed to start a window drag.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  } last_press_;
};

namespace detail {
void invoke_on_main(std::function<void()> fn);
}

template <class F>
auto GtkShell::call_on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (is_main_thread()) return fn();
  std::promise<R> promise;
  auto future = promise.get_future();
  detail::invoke_on_main([&]() {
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
