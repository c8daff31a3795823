// The desktop-shell seam: everything the application asks of the window toolkit and web view.
// One backend per platform implements it (shell/gtk for Linux). All members are callable from
// any thread unless noted; window operations are carried over to the main thread and waited for.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/native_window.hpp"

namespace talvora::shell {

using Json = nlohmann::json;

// Errors of the toolkit are plain texts; callers wrap them in the AppError kind they need.
template <class T>
using ShellResult = std::expected<T, std::string>;

struct Size {
  double width = 0;
  double height = 0;
};

// Window coordinates and sizes beyond this many pixels are refused.
inline constexpr double kMaxWindowExtent = 1e6;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual ShellResult<void> show() = 0;
  virtual ShellResult<void> hide() = 0;
  virtual ShellResult<void> set_focus() = 0;
  virtual ShellResult<bool> is_visible() = 0;
  // Logical points.
  virtual ShellResult<void> set_size(Size inner) = 0;
  virtual ShellResult<void> set_min_size(Size inner) = 0;
  // Evaluates a script in the page's main world and waits for it; a script exception is an error.
  virtual ShellResult<void> eval(const std::string& script) = 0;
  // Starts the evaluation and returns at once; errors are discarded.
  virtual void eval_detached(const std::string& script) = 0;
  // The native objects of this window (main thread only).
  virtual NativeWindowPtrs native_handles() = 0;
};

// Events of the main window that the application reacts to.
enum class WindowEvent {
  Resized,
  Moved,
  FocusGained,
  FocusLost,
  ScaleFactorChanged,
  ThemeChanged,
  CloseRequested,
  Destroyed
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The window with this label, or null when it does not exist.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Sends an event to every listener of the page.
  virtual ShellResult<void> emit(std::string_view event, const Json& payload) = 0;

  // Runs fn on the main thread: at once when called there, otherwise queued to the main loop.
  // Never waits.
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Ends the event loop; the process exits with this status.
  virtual void exit(int status) = 0;

  // Opens a URL or path with the desktop's default handler.
  virtual ShellResult<void> open_url(const std::string& url) = 0;

  // Puts UTF-8 text on the desktop's clipboard and hands it to a clipboard manager where one
  // runs, so that it stays there after the application exits. Waits for the main thread; fails
  // without a display, on text that is not UTF-8, and once the main window is gone.
  virtual ShellResult<void> set_clipboard_text(const std::string& text) = 0;

  // Where installed resources live (the library under binaries/), when known.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Deep links: the URLs of the application's scheme this process was launched with.
  virtual std::vector<std::string> launch_urls() const = 0;
  // Called on the main thread with the JSON array of URLs opened while the application runs.
  virtual void on_deep_link(std::function<void(const Json& urls)> listener) = 0;
  // Called on the main thread with the arguments (program path first) and working directory of
  // a second launch.
  virtual void on_second_instance(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)>
          listener) = 0;

  // Window events of the main window, delivered on the main thread.
  virtual void on_window_event(std::function<void(WindowEvent)> listener) = 0;
};

}  // namespace talvora::shell
