// The main window's native objects, as the platform's backend hands them out, and the native
// transparency step that each backend defines for them.
#pragma once

namespace talvora::shell {

// On Linux the WebKitWebView and the GtkWindow that holds it. Borrowed: they die with the window.
struct NativeWindowPtrs {
  void* webview = nullptr;
  void* gtk_window = nullptr;
};

// Makes the window and its web view paint nothing of their own (main thread only). Does nothing
// for null objects.
void apply_native_transparency(const NativeWindowPtrs& ptrs);

}  // namespace talvora::shell
