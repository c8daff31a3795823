/*
 * Keeps the main window see-through by running two steps on each reapply: the native step on the
 * stored window handles, which runs on the main thread, and a fixed page script sent to the web
 * view. The start-up schedule calls reapply on its caller's thread, sleeping between runs.
 */
#include "core/transparency.hpp"
#include "base/log.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace talvora::transparency {

// Clears the backgrounds of the html element, the body and the element with id "root" right away,
// again after two animation frames and again after 50 ms; elements that do not exist are skipped.
const char* const kTransparencyScript =
    "(function(){var t=[document.documentElement,document.body,document.getElementById('root')];"
    "function a(){t.forEach(function(e){if(e){e.style.background='transparent';"
    "e.style.backgroundColor='transparent';}});}a();requestAnimationFrame(function(){"
    "requestAnimationFrame(a);});setTimeout(a,50);})();";

namespace {
// The stored native objects, or nothing (also when the lock is unusable).
std::optional<shell::NativeWindowPtrs> stored_handles(const AppHandle& app) {
  // get() takes the field's mutex, and locking a std::mutex can throw std::system_error; that case
  // is answered as no handles instead of escaping reapply.
  try {
    return app.state->native_window->get();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}
}  // namespace

void reapply(const AppHandle& app, shell::Window& window) {
  if (app.state != nullptr) {
    if (app.shell->is_main_thread()) {
      if (auto ptrs = stored_handles(app)) shell::apply_native_transparency(*ptrs);
    } else {
      // Read again when the step runs: the window may be destroyed by then, which clears them.
      app.shell->run_on_main([app]() {
        if (auto ptrs = stored_handles(app)) shell::apply_native_transparency(*ptrs);
      });
    }
  }
  // The script step runs on every call, even without state or stored handles; eval_detached is
  // used so the call does not wait for the page.
  window.eval_detached(kTransparencyScript);
}

void bring_forward(const AppHandle& app, shell::Window& window) {
  (void)window.show();
  (void)window.set_focus();
  reapply(app, window);
}

void startup_reapply(AppHandle app, std::shared_ptr<shell::Window> window) {
  using namespace std::chrono_literals;
  // First phase: 20 runs after 0.5 s sleeps each (10 s), then 17 runs after 3 s sleeps each (51
  // s); each sleep comes before its run.
  for (int run = 1; run <= 20; ++run) {
    std::this_thread::sleep_for(500ms);
    reapply(app, *window);
    // Logs only the first, tenth and last run of the first phase.
    if (run == 1 || run == 10 || run == 20) {
      logs::out({"[transparency] Startup reapply phase 1: ", std::to_string(run), "/20"});
    }
  }
  for (int run = 0; run < 17; ++run) {
    std::this_thread::sleep_for(3s);
    reapply(app, *window);
  }
  logs::out("[transparency] Startup reapply timer complete (60s)");
}

}  // namespace talvora::transparency
