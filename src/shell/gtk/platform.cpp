// The Linux backend of the shell seam as start-up gets it.
#include <cstdlib>

#include <glib.h>

#include "platform/os_services.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell_backend.hpp"

namespace talvora::shell {

void prepare_process() {
  // The window toolkit runs on X11 (also under XWayland): global shortcuts, keep-above and
  // positioning need it.
  setenv("GDK_BACKEND", "x11", 0);
  // The page is painted without the GPU; keeping GL and the DMA-BUF renderer out saves about
  // 8 MB across the app's processes.
  setenv("GDK_GL", "disable", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  platform::refuse_session_bus_autolaunch();
  g_set_prgname("talvora");
}

std::unique_ptr<ShellBackend> create_shell(ShellConfig config, InvokeRouter& router) {
  return std::make_unique<gtk::GtkShell>(std::move(config), router);
}

}  // namespace talvora::shell
