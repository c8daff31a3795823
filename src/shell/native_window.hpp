// The main window's native objects, as the platform's backend hands them out, and the native
// transparency step that each backend defines for them.
#pragma once

namespace talvora::shell {

// The backend's web view and the toolkit window that holds it (on Linux a WebKitWebView and a
// GtkWindow). Borrowed: they die with the window.
struct NativeWindowPtrs {
  void* webview = nullptr;
  void* window = nullptr;
};

// Makes the window and its web view paint nothing of their own (main thread only). Does nothing
// for null objects.
void apply_native_transparency(const NativeWindowPtrs& ptrs);

}  // namespace talvora::shell
