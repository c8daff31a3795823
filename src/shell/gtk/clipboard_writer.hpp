// Text for the desktop's clipboard, handed on to a clipboard manager where one runs so that it
// outlives the application.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace talvora::shell::gtk {

class ClipboardWriter {
 public:
  // Any thread: whether the toolkit can take this text whole (no NUL character, valid UTF-8).
  static ShellResult<void> check(const std::string& text);
  // Main thread, with a display open: the text becomes the clipboard's.
  ShellResult<void> write(const std::string& text);

 private:
  void store(GtkClipboard* clipboard);

  // A hand-over to the clipboard manager is under way, and whether newer text came meanwhile.
  bool storing_ = false;
  bool changed_ = false;
};

}  // namespace talvora::shell::gtk
