// The main window as the shell seam's Window: every operation runs on the main thread.
#pragma once

#include <atomic>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace talvora::shell::gtk {

class GtkShell;

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(GtkShell& shell, std::string label, GtkWindow* window, WebKitWebView* view)
      : shell_(shell), label_(std::move(label)), window_(window), view_(view) {}

  std::string label() const override { return label_; }
  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> set_focus() override;
  ShellResult<bool> is_visible() override;
  ShellResult<void> set_size(Size inner) override;
  ShellResult<void> set_min_size(Size inner) override;
  ShellResult<void> eval(const std::string& script) override;
  void eval_detached(const std::string& script) override;
  // After destruction the caller gets empty handles instead of pointers to widgets that may be
  // gone.
  NativeWindowPtrs native_handles() override {
    if (destroyed_) return {};
    return {view_, window_};
  }

  // Set by GtkShell::forget_main_window when the window is destroyed; nothing clears it.
  void mark_destroyed() { destroyed_ = true; }
  bool destroyed() const { return destroyed_; }

 private:
  GtkShell& shell_;
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  // Atomic because it is set on the main thread and read from other threads, for example by
  // native_handles and by GtkShell::window.
  std::atomic<bool> destroyed_{false};
};

}  // namespace talvora::shell::gtk
