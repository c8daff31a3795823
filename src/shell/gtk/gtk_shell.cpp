/*
 * Builds and runs the Linux shell around a GTK application. When the application starts, the main
 * window is created with the page's WebKit view, and the setup hook is queued to run once the loop
 * is running. Window facilities arrive through perform on the main thread, are scaled between page
 * pixels and GTK units, and go either straight to GTK or through the GtkWindowHandle. Listeners
 * may be added from any thread and are fired from copies of their lists. When the window is
 * destroyed, forget_main_window clears gtk_window_ and marks the handle, after which window
 * operations fail instead of touching freed widgets.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <mutex>

#include "base/log.hpp"
#include "platform/desktop_session.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/global_shortcuts.hpp"
#include "shell/gtk/gtk_window_handle.hpp"

extern "C" void talvora_shell_register_resource(void);
extern "C" void talvora_page_register_resource(void);

namespace talvora::shell::gtk {

// One mutex guards all three lists. Firing copies a list under the lock and calls the listeners
// without holding it, so a listener may register another without deadlocking; the new one runs
// from the next firing on.
struct GtkShell::Listeners {
  std::mutex mutex;
  std::vector<std::function<void(const Json&)>> deep_link;
  std::vector<std::function<void(const std::vector<std::string>&, const std::string&)>>
      second_instance;
  std::vector<std::function<void(WindowEvent)>> window_event;

  // A copy of one list, so that a listener may add listeners.
  template <class L>
  L copy(const L& list) {
    std::lock_guard lock(mutex);
    return list;
  }
};

// Initialisation follows declaration order. bridge_ is given config_ after config_ has been moved
// in, and the application callbacks capture `this` before page_ and window_events_ exist, so they
// must not fire during construction.
GtkShell::GtkShell(ShellConfig config, InvokeRouter& router)
    : config_(std::move(config)),
      router_(router),
      bridge_(config_, router_, *this),
      main_thread_(std::this_thread::get_id()),
      listeners_(std::make_unique<Listeners>()),
      application_(config_.identifier, config_.url_scheme,
                   {.started =
                        [this](std::vector<std::string> urls) {
                          // The URLs are stored before the window exists, so launch_urls() already
                          // returns them when the setup hook runs.
                          launch_urls_ = std::move(urls);
                          create_main_window();
                        },
                    .second_instance =
                        [this](const std::vector<std::string>& args, const std::string& cwd) {
                          for (auto& listener : listeners_->copy(listeners_->second_instance)) {
                            listener(args, cwd);
                          }
                        },
                    .urls_opened =
                        [this](const Json& urls) {
                          for (auto& listener : listeners_->copy(listeners_->deep_link)) {
                            listener(urls);
                          }
                        }}),
      page_(config_, bridge_,
            {.open_link = [this](const std::string& url) { (void)open_url(url); },
             .close = [this] { exit(0); }}),
      window_events_([this](WindowEvent event) { fire_window_event(event); }) {
  // Registered once per process: a second registration links the resource list into a cycle
  // that GLib walks for ever at exit.
  static std::once_flag registered;
  // Only the first GtkShell in the process registers the compiled-in resources.
  std::call_once(registered, [] {
    talvora_shell_register_resource();
    talvora_page_register_resource();
  });
}

// Window events are stopped first so that no callback reaches a shell being destroyed; the
// shortcuts are then released explicitly.
GtkShell::~GtkShell() {
  window_events_.stop();
  shortcuts_.reset();
}

// options_ and setup_ must be stored before the loop starts, because the `started` callback reads
// options_.automation and the idle callback reads setup_.
ShellResult<int> GtkShell::run(int argc, char** argv, RunOptions options, SetupHook setup) {
  options_ = options;
  setup_ = std::move(setup);
  return application_.run(argc, argv, options_);
}

void GtkShell::create_main_window() {
  const WindowConfig& wc = config_.window;
  gtk_window_ = GTK_WINDOW(gtk_application_window_new(application_.gtk()));
  gtk_window_set_title(gtk_window_, wc.title.c_str());
  gtk_window_set_default_size(gtk_window_, static_cast<int>(wc.width), static_cast<int>(wc.height));
  gtk_window_set_decorated(gtk_window_, wc.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window_, wc.always_on_top ? TRUE : FALSE);
  if (wc.always_on_top && platform::desktop_tiles_ordinary_windows()) {
    // Such a desktop would tile the window beside the others and drop keep-above: a utility
    // window floats, and floating windows stay above the tiled ones.
    gtk_window_set_type_hint(gtk_window_, GDK_WINDOW_TYPE_HINT_UTILITY);
    logs::out(
        "[window] The desktop tiles ordinary windows (sway): floating as a utility window "
        "to stay above the others");
  }
  gtk_window_set_skip_taskbar_hint(gtk_window_, wc.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(gtk_window_, wc.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_resizable(gtk_window_, wc.resizable ? TRUE : FALSE);
  gtk_window_set_accept_focus(gtk_window_, TRUE);
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(gtk_window_));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(gtk_window_), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(gtk_window_), TRUE);
  }
  if (wc.content_protected) {
    logs::out(
        "[window] content protection is not available on X11; the window can be captured by other "
        "programs");
  }
  WebKitWebView* view = page_.create_view(options_.automation);
  gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
  gtk_container_add(GTK_CONTAINER(gtk_window_), GTK_WIDGET(view));
  // The handle shares the raw window and view pointers; forget_main_window marks it destroyed so
  // it stops using them.
  main_window_ = std::make_shared<GtkWindowHandle>(*this, wc.label, gtk_window_, view);
  // The minimum goes through the handle so that it is clamped to the monitor; a failure is ignored
  // here.
  if (wc.min_width > 0 || wc.min_height > 0) {
    (void)main_window_->set_min_size({wc.min_width, wc.min_height});
  }
  // The unary + turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs.
  g_signal_connect(gtk_window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     static_cast<GtkShell*>(data)->forget_main_window();
                   })),
                   this);
  window_events_.watch(gtk_window_);
  page_.load();
  // For a hidden start only the view is marked visible, so a later show of the window displays the
  // page.
  if (wc.visible)
    gtk_widget_show_all(GTK_WIDGET(gtk_window_));
  else
    gtk_widget_show(GTK_WIDGET(view));

  // The setup hook runs once the event loop is running.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        // G_PRIORITY_HIGH lets the hook run ahead of default-priority sources. If the hook throws,
        // guarded returns the "internal error" value, and like any failed result it ends the
        // application with status 1.
        auto* self = static_cast<GtkShell*>(data);
        if (!self->setup_) return G_SOURCE_REMOVE;
        auto result = guarded(
            "the setup hook", [self] { return self->setup_(); },
            std::expected<void, std::string>(std::unexpected(std::string("internal error"))));
        if (!result) {
          logs::err({"Failed to setup app: ", result.error()});
          self->exit(1);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// guarded keeps a throwing listener from escaping this noexcept function; the remaining listeners
// in that firing are then skipped.
void GtkShell::fire_window_event(WindowEvent event) noexcept {
  guarded("a window-event listener", [&] {
    for (auto& listener : listeners_->copy(listeners_->window_event)) listener(event);
  });
}

// The window and its view are gone: nothing may reach them any more.
void GtkShell::forget_main_window() noexcept {
  // The handle is marked first so that calls arriving through it fail; gtk_window_ is then
  // cleared, which perform and the clipboard check.
  if (main_window_) main_window_->mark_destroyed();
  gtk_window_ = nullptr;
  page_.forget_view();
  window_events_.stop();
  fire_window_event(WindowEvent::Destroyed);
}

// Requests that do not need the window are answered first, so they still work after it is
// destroyed.
ShellResult<Json> GtkShell::perform(const FacilityRequest& request) {
  using facility::WindowOp;
  const auto unavailable = [](const std::string& text) -> ShellResult<Json> {
    return std::unexpected(text);
  };
  if (const auto* e = std::get_if<facility::Emit>(&request)) {
    auto r = emit(e->event, e->payload);
    return r ? ShellResult<Json>(nullptr) : unavailable(r.error());
  }
  if (const auto* o = std::get_if<facility::OpenUrl>(&request)) {
    auto r = open_url(o->url);
    return r ? ShellResult<Json>(nullptr) : unavailable(r.error());
  }
  if (std::holds_alternative<facility::Restart>(request)) {
    application_.restart();
    return nullptr;
  }
  if (const auto* x = std::get_if<facility::Exit>(&request)) {
    exit(x->code);
    return nullptr;
  }
  if (std::holds_alternative<facility::Updater>(request)) {
    return unavailable("Updates are not available in this build");
  }
  // Window operations need the window; after its destruction they fail.
  if (!main_window_ || gtk_window_ == nullptr) return unavailable("window not found");
  // Page coordinates are device pixels and GTK works in scaled units: at scale 2 a move to x=400
  // becomes gtk_window_move(200), and a reported position of 200 becomes 400 again.
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window_));
  if (const auto* p = std::get_if<facility::SetPosition>(&request)) {
    gtk_window_move(gtk_window_, static_cast<gint>(p->x / scale), static_cast<gint>(p->y / scale));
    return nullptr;
  }
  const auto done = [](ShellResult<void> r) -> ShellResult<Json> {
    return r ? ShellResult<Json>(nullptr) : std::unexpected(r.error());
  };
  if (const auto* z = std::get_if<facility::SetSize>(&request)) {
    return done(main_window_->set_size({z->width / scale, z->height / scale}));
  }
  if (const auto* m = std::get_if<facility::SetMinSize>(&request)) {
    return done(main_window_->set_min_size({m->width / scale, m->height / scale}));
  }
  switch (std::get<WindowOp>(request)) {
    case WindowOp::StartDragging: {
      const PageHost::Press& press = page_.last_press();
      // Button 0 means no pointer press has been recorded, and a move drag needs the press's
      // button, position and time.
      if (press.button == 0) return unavailable("no pointer press to drag from");
      gtk_window_begin_move_drag(gtk_window_, static_cast<gint>(press.button), press.x_root,
                                 press.y_root, press.time);
      return nullptr;
    }
    // Outer and inner position are the same here: both come from gtk_window_get_position.
    case WindowOp::OuterPosition:
    case WindowOp::InnerPosition: {
      gint x = 0, y = 0;
      gtk_window_get_position(gtk_window_, &x, &y);
      return Json{{"x", x * scale}, {"y", y * scale}};
    }
    case WindowOp::OuterSize:
    // Outer and inner size are the same here: both come from gtk_window_get_size.
    case WindowOp::InnerSize: {
      gint w = 0, h = 0;
      gtk_window_get_size(gtk_window_, &w, &h);
      return Json{{"width", w * scale}, {"height", h * scale}};
    }
    case WindowOp::ScaleFactor:
      return scale;
    case WindowOp::IsVisible: {
      auto r = main_window_->is_visible();
      return r ? ShellResult<Json>(*r) : unavailable(r.error());
    }
    case WindowOp::IsFocused:
      return gtk_window_is_active(gtk_window_) != 0;
    case WindowOp::IsDecorated:
      return gtk_window_get_decorated(gtk_window_) != 0;
    case WindowOp::IsResizable:
      return gtk_window_get_resizable(gtk_window_) != 0;
    case WindowOp::Title: {
      const char* title = gtk_window_get_title(gtk_window_);
      return std::string(title != nullptr ? title : "");
    }
    // The window object's own operations: the page's and the commands' take one path.
    case WindowOp::Show:
      return done(main_window_->show());
    case WindowOp::Hide:
      return done(main_window_->hide());
    case WindowOp::SetFocus:
      return done(main_window_->set_focus());
  }
  // Reached only for a WindowOp value outside the cases listed above.
  return unavailable("unknown window operation");
}
// Only the currently active window of the GtkApplication is made app-paintable; false tells the
// caller that no such window exists yet.
bool GtkShell::make_active_window_clear() {
  GtkApplication* app = application_.gtk();
  GtkWindow* active = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
  if (active == nullptr) {
    logs::out(
        "[transparency] WARNING: GtkApplication.get_active_window() returned nil — will rely on "
        "with_webview path");
    return false;
  }
  gtk_widget_set_app_paintable(GTK_WIDGET(active), TRUE);
  logs::out(
      "[transparency] Direct GtkWindow via GtkApplication: setOpaque(false) applied SYNCHRONOUSLY");
  return true;
}

// Only the main window can be found, and only under its own label while it is not destroyed; any
// other label returns null.
std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  auto win = main_window_;
  if (!win || win->label() != label || win->destroyed()) return nullptr;
  return win;
}

ShellResult<void> GtkShell::emit(std::string_view event, const Json& payload) {
  page_.deliver(event_message(event, payload));
  return {};
}

void GtkShell::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShell::exit(int status) { application_.quit(status); }

// The GError message is copied into a std::string before the error is freed.
ShellResult<void> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

ShellResult<void> GtkShell::set_clipboard_text(const std::string& text) {
  if (auto checked = ClipboardWriter::check(text); !checked) return checked;
  // The text is captured by reference, which works because call_on_main blocks until the lambda
  // has run.
  return call_on_main([this, &text]() -> ShellResult<void> {
    if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
    // The two messages tell apart a window that was destroyed after start-up from one that was
    // never created.
    if (gtk_window_ == nullptr) {
      return std::unexpected(
          std::string(application_.started() ? "the window was destroyed" : "no window"));
    }
    return clipboard_.write(text);
  });
}

bool GtkShell::developer_tools() const { return page_.developer_tools(); }

// TALVORA_RESOURCE_DIR is honoured only in development builds; otherwise /usr/bin/talvora resolves
// to /usr/lib/talvora.
std::optional<std::filesystem::path> GtkShell::resource_dir() const {
  // Chooses the capture library that gets loaded: development builds only.
  if (const char* dir = g_getenv("TALVORA_RESOURCE_DIR"); dir != nullptr && config_.development) {
    return std::filesystem::path(dir);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Installed layout: <prefix>/bin/talvora and <prefix>/lib/talvora/.
  return exe.parent_path().parent_path() / "lib" / "talvora";
}

// Returns a copy, so callers on other threads do not share the stored vector.
std::vector<std::string> GtkShell::launch_urls() const { return launch_urls_; }

void GtkShell::on_deep_link(std::function<void(const Json& urls)> listener) {
  std::lock_guard lock(listeners_->mutex);
  listeners_->deep_link.push_back(std::move(listener));
}

void GtkShell::on_second_instance(
    std::function<void(const std::vector<std::string>&, const std::string&)> listener) {
  std::lock_guard lock(listeners_->mutex);
  listeners_->second_instance.push_back(std::move(listener));
}

void GtkShell::on_window_event(std::function<void(WindowEvent)> listener) {
  std::lock_guard lock(listeners_->mutex);
  listeners_->window_event.push_back(std::move(listener));
}

void GtkShell::add_facility(std::string name, FacilityHandler handler) {
  bridge_.add_facility(std::move(name), std::move(handler));
}

// A second call replaces the previous object, whose destructor releases its grabs and filter.
ShellResult<void> GtkShell::add_global_shortcut_facility() {
  auto created = GlobalShortcuts::create();
  if (!created) return std::unexpected(created.error());
  shortcuts_ = std::move(*created);
  return {};
}

// add_global_shortcut_facility must have succeeded first; otherwise every registration fails.
ShellResult<void> GtkShell::register_global_shortcut(const GlobalShortcut& shortcut,
                                                     std::function<void()> on_press) {
  if (!shortcuts_) return std::unexpected("the global-shortcut facility was not added");
  return shortcuts_->bind(shortcut, std::move(on_press));
}

}  // namespace talvora::shell::gtk
