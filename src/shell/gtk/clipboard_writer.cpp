#include "shell/gtk/clipboard_writer.hpp"

namespace talvora::shell::gtk {

ShellResult<void> ClipboardWriter::check(const std::string& text) {
  // The toolkit takes text up to its first NUL character: refused rather than cut short.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(std::string("the text holds a NUL character"));
  }
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    return std::unexpected(std::string("the text is not valid UTF-8"));
  }
  return {};
}

ShellResult<void> ClipboardWriter::write(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected(std::string("no clipboard on this display"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  store(clipboard);
  return {};
}

// gtk_clipboard_store hands the text to a clipboard manager, when one runs, and waits for it in a
// nested main loop (up to 10 s). A copy that arrives meanwhile only replaces the text: a nested
// store would replace the waiting one's state inside the toolkit. The waiting store then hands
// the newest text over once more.
void ClipboardWriter::store(GtkClipboard* clipboard) {
  if (storing_) {
    changed_ = true;
    return;
  }
  storing_ = true;
  do {
    changed_ = false;
    gtk_clipboard_store(clipboard);
  } while (changed_);
  storing_ = false;
}

}  // namespace talvora::shell::gtk
