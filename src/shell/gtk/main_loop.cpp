/*
 * Boxes the task on the heap and hands it to the default GLib main context. The loop runs it once
 * under guarded() and then frees the box through the destroy notify.
 */
#include "shell/gtk/main_loop.hpp"

#include <memory>

#include <glib.h>

#include "shell/c_entry.hpp"

namespace talvora::shell::gtk {

void invoke_on_main(std::function<void()> fn) {
  auto boxed = std::make_unique<std::function<void()>>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("a task on the main loop",
                [data] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace talvora::shell::gtk
