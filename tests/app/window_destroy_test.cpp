// The real shell on a private X server, its main window destroyed while the event loop runs: the
// window's native objects are no longer handed out, every window operation answers an error
// instead of reaching the widget (those already queued to the main loop as well), no window event
// follows the Destroyed one, and the shell still ends and goes away cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell.hpp"
#include "support/eventually.hpp"
#include "support/shell_on_xvfb.hpp"

namespace talvora::shell {
namespace {

constexpr const char* kGone = "the window was destroyed";

// Every window operation, each answering only whether it succeeded.
struct Operation {
  const char* name;
  std::function<ShellResult<void>(Window&)> call;
};
ShellResult<void> succeeded(const ShellResult<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"show", [](Window& w) { return w.show(); }},
      {"hide", [](Window& w) { return w.hide(); }},
      {"set_focus", [](Window& w) { return w.set_focus(); }},
      {"is_visible", [](Window& w) { return succeeded(w.is_visible()); }},
      {"set_size",
       [](Window& w) {
         return w.set_size({640, 480});
       }},
      {"set_min_size",
       [](Window& w) {
         return w.set_min_size({200, 100});
       }},
      {"eval", [](Window& w) { return w.eval("document.title = 'late'"); }},
  };
  return all;
}

// Warnings and criticals logged in this process since the window was destroyed: reaching a
// destroyed widget ends in one ("invalid unclassed pointer in cast") where it does not crash.
std::atomic<int> complaints{0};
void count_complaints(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
  if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0) ++complaints;
  g_log_default_handler(domain, level, text, nullptr);
}

// The private display for the whole process, and the count of complaints from then on.
void prepare_environment() {
  test::use_private_display();
  static const bool counting = (g_log_set_default_handler(count_complaints, nullptr), true);
  (void)counting;
}

ShellConfig window_config() {
  ShellConfig config;
  config.product_name = "Talvora";
  config.identifier = "org.talvora.WindowDestroyTest";
  config.page_path = "blank.html";  // not in the page's resources: an error page, no app
  config.window.title = "window destroy test";
  config.window.width = 400;
  config.window.height = 300;
  return config;
}

class WindowDestroyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepare_environment(); }

  // Runs the shell until it exits; `setup` runs on the main thread once the window exists. The
  // window events it delivered are in events_ afterwards.
  int run(const std::function<void(gtk::GtkShell&)>& setup) {
    gtk::GtkShell shell(window_config(), router_);
    shell.on_window_event([this](WindowEvent e) { events_.push_back(e); });
    auto status = test::run_until_exit(shell, "window_destroy_test", [&] { setup(shell); });
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.value_or(-1);
  }

  int destroyed_count() const { return std::ranges::count(events_, WindowEvent::Destroyed); }

  test::NoCommands router_;
  std::vector<WindowEvent> events_;  // main thread
};

// Destroys the window through the toolkit, as a window manager's close would end in.
void destroy(Window& window) {
  auto* widget = static_cast<GtkWidget*>(window.native_handles().window);
  ASSERT_NE(widget, nullptr);
  gtk_widget_destroy(widget);
  complaints = 0;
}

void change_theme() {
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
}

TEST_F(WindowDestroyTest, DestroyedWindowHandsOutNothingAndRefusesEveryOperation) {
  std::shared_ptr<Window> window;
  std::vector<std::pair<std::string, ShellResult<void>>> on_main, from_thread;
  std::thread worker;
  std::size_t events_before_destroy = 0;
  const int status = run([&](gtk::GtkShell& shell) {
    window = shell.window("main");
    ASSERT_NE(window, nullptr);
    const NativeWindowPtrs live = window->native_handles();
    ASSERT_NE(live.window, nullptr);
    ASSERT_NE(live.webview, nullptr);
    EXPECT_TRUE(window->is_visible().value_or(false));
    change_theme();  // reaches the listeners while the window lives
    events_before_destroy = events_.size();

    destroy(*window);

    const NativeWindowPtrs gone = window->native_handles();
    EXPECT_EQ(gone.window, nullptr);
    EXPECT_EQ(gone.webview, nullptr);
    EXPECT_EQ(shell.window("main"), nullptr);
    for (const auto& op : operations()) on_main.emplace_back(op.name, op.call(*window));
    change_theme();  // a window that is gone has no events
    // From another thread each operation travels through the main loop.
    worker = std::thread([&] {
      for (const auto& op : operations()) from_thread.emplace_back(op.name, op.call(*window));
      shell.exit(5);
    });
  });
  if (worker.joinable()) worker.join();

  EXPECT_EQ(status, 5);
  EXPECT_EQ(complaints, 0);
  ASSERT_GT(events_before_destroy, 0u);
  EXPECT_EQ(events_[events_before_destroy - 1], WindowEvent::ThemeChanged);
  EXPECT_EQ(destroyed_count(), 1);
  EXPECT_EQ(events_.back(), WindowEvent::Destroyed) << "an event after the window was destroyed";
  ASSERT_EQ(on_main.size(), operations().size());
  ASSERT_EQ(from_thread.size(), operations().size());
  for (const auto* results : {&on_main, &from_thread}) {
    for (const auto& [name, result] : *results) {
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error(), kGone) << name;
    }
  }
}

// The number of sources attached to the main context since `mark` was taken.
int sources_after(guint mark, int expected) {
  int found = 0;
  for (guint id = mark + 1; id <= mark + static_cast<guint>(expected) + 64; ++id) {
    if (g_main_context_find_source_by_id(nullptr, id) != nullptr) ++found;
  }
  return found;
}

TEST_F(WindowDestroyTest, OperationsQueuedBeforeTheDestructionNeverReachTheWidget) {
  std::vector<ShellResult<void>> results(operations().size());
  std::vector<std::thread> callers;
  std::thread closer;
  const int status = run([&](gtk::GtkShell& shell) {
    auto window = shell.window("main");
    ASSERT_NE(window, nullptr);
    const guint mark = g_idle_add([](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    g_source_remove(mark);
    // Each operation waits in the main loop's queue while this callback still runs, together
    // with a detached evaluation and an event for the page.
    for (std::size_t i = 0; i < operations().size(); ++i) {
      callers.emplace_back([&, i, window] { results[i] = operations()[i].call(*window); });
    }
    callers.emplace_back([&shell, window] {
      window->eval_detached("document.title = 'late'");
      (void)shell.emit("late-event", {{"n", 1}});
    });
    const int queued = static_cast<int>(operations().size()) + 2;
    EXPECT_TRUE(test::eventually([&] { return sources_after(mark, queued) >= queued; }))
        << "the operations never reached the main loop's queue";

    destroy(*window);

    closer = std::thread([&] {
      for (auto& caller : callers) caller.join();
      shell.exit(0);
    });
  });
  if (closer.joinable()) closer.join();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(complaints, 0);
  EXPECT_EQ(destroyed_count(), 1);
  for (std::size_t i = 0; i < operations().size(); ++i) {
    ASSERT_FALSE(results[i].has_value()) << operations()[i].name;
    EXPECT_EQ(results[i].error(), kGone) << operations()[i].name;
  }
}

TEST_F(WindowDestroyTest, ShellOutlivesItsWindowAndGoesAwayCleanly) {
  std::shared_ptr<Window> window;
  const int status = run([&](gtk::GtkShell& shell) {
    window = shell.window("main");
    ASSERT_NE(window, nullptr);
    destroy(*window);
    // The shell still serves what does not need the window.
    EXPECT_TRUE(shell.emit("after-window", nullptr).has_value());
    shell.exit(3);
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(destroyed_count(), 1);
  // The shell is gone: nothing it connected may still be called.
  change_theme();
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  EXPECT_EQ(window->native_handles().window, nullptr);
  EXPECT_EQ(complaints, 0);
}

}  // namespace
}  // namespace talvora::shell
