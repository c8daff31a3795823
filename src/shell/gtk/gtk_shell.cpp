#include "shell/gtk/gtk_shell.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "base/invoke_args.hpp"
#include "base/log.hpp"
#include "platform/os_services.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/backing_store_repair.hpp"
#include "shell/gtk/global_shortcuts.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_window_handle.hpp"
#include "shell/gtk/page_assets.hpp"

extern "C" GResource* talvora_shell_get_resource(void);
extern "C" void talvora_shell_register_resource(void);
extern "C" void talvora_page_register_resource(void);

namespace talvora::shell::gtk {

namespace {

constexpr const char* kScriptWorld = "talvora";
constexpr const char* kMessageHandler = "talvora";

std::string load_shell_script(const char* path, const std::string& origin) {
  GBytes* bytes = g_resource_lookup_data(talvora_shell_get_resource(), path,
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string script(data, size);
  g_bytes_unref(bytes);
  const std::string marker = "@APP_ORIGIN@";
  for (auto pos = script.find(marker); pos != std::string::npos; pos = script.find(marker)) {
    script.replace(pos, marker.size(), origin);
  }
  return script;
}

std::string reply_envelope(bool ok, const std::string& json) {
  return ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
}

}  // namespace

struct GtkShell::Listeners {
  std::mutex mutex;
  std::vector<std::function<void(const Json&)>> deep_link;
  std::vector<std::function<void(const std::vector<std::string>&, const std::string&)>>
      second_instance;
  std::vector<std::function<void(WindowEvent)>> window_event;
};

namespace detail {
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
}  // namespace detail

GtkShell::GtkShell(ShellConfig config, InvokeRouter& router)
    : config_(std::move(config)),
      router_(router),
      bridge_(config_, router_, *this),
      main_thread_(std::this_thread::get_id()),
      listeners_(std::make_unique<Listeners>()) {
  // Registered once per process: a second registration links the resource list into a cycle
  // that GLib walks for ever at exit.
  static std::once_flag registered;
  std::call_once(registered, [] {
    talvora_shell_register_resource();
    talvora_page_register_resource();
  });
}

GtkShell::~GtkShell() {
  stop_theme_watch();
  shortcuts_.reset();
  if (app_ != nullptr) g_object_unref(app_);
}

std::string GtkShell::app_origin() const { return std::string(kPageScheme) + "://" + kPageHost; }

// The origin the bridge serves: the embedded page's, or the development server's.
std::string GtkShell::page_origin() const {
  if (!config_.dev_url) return app_origin();
  GUri* uri = g_uri_parse(config_.dev_url->c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return app_origin();
  std::string origin = std::string(g_uri_get_scheme(uri)) + "://" + g_uri_get_host(uri);
  if (g_uri_get_port(uri) > 0) origin += ":" + std::to_string(g_uri_get_port(uri));
  g_uri_unref(uri);
  return origin;
}

std::string GtkShell::page_url() const {
  if (config_.dev_url) return *config_.dev_url;
  return app_origin() + "/" + config_.page_path;
}

ShellResult<int> GtkShell::run(int argc, char** argv, RunOptions options, SetupHook setup) {
  options_ = options;
  setup_ = std::move(setup);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              G_APPLICATION_HANDLES_OPEN);
  if (options_.automation) {
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  } else if (!platform::session_bus_reachable()) {
    logs::out("[single-instance] No D-Bus session bus; running without single-instance hand-off");
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  app_ = gtk_application_new(config_.identifier.c_str(), flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot register the application: " + text);
  }
  // The first instance opens the display; a second one only hands its arguments over.
  if (!g_application_get_is_remote(G_APPLICATION(app_)) && !gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display ") +
                           (display != nullptr ? display : "(DISPLAY is not set)"));
  }
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  return status != 0 ? status : exit_status_.load();
}

int GtkShell::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  return guarded(
      "the command-line handler",
      [&] { return static_cast<GtkShell*>(data)->handle_command_line(cmdline); }, 1);
}

int GtkShell::handle_command_line(GApplicationCommandLine* cmdline) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(cmdline)) {
    const char* cwd = g_application_command_line_get_cwd(cmdline);
    std::vector<std::function<void(const std::vector<std::string>&, const std::string&)>> copy;
    {
      std::lock_guard lock(listeners_->mutex);
      copy = listeners_->second_instance;
    }
    for (auto& listener : copy) listener(args, cwd != nullptr ? cwd : "");
    return 0;
  }
  if (window_created_) return 0;
  const std::string scheme_prefix = config_.url_scheme + ":";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with(scheme_prefix)) launch_urls_.push_back(args[i]);
  }
  create_main_window();
  return 0;
}

void GtkShell::on_open(GApplication*, GFile** files, gint n_files, const gchar*, gpointer data) {
  guarded("the open handler", [&] { static_cast<GtkShell*>(data)->handle_open(files, n_files); });
}

void GtkShell::handle_open(GFile** files, gint n_files) {
  Json urls = Json::array();
  for (gint i = 0; i < n_files; ++i) {
    GCharPtr uri(g_file_get_uri(files[i]));
    urls.push_back(uri.get());
  }
  if (!window_created_) {
    for (const auto& url : urls) launch_urls_.push_back(url.get<std::string>());
    create_main_window();
    return;
  }
  std::vector<std::function<void(const Json&)>> copy;
  {
    std::lock_guard lock(listeners_->mutex);
    copy = listeners_->deep_link;
  }
  for (auto& listener : copy) listener(urls);
}

namespace {

// The web view keeps the page's storage (the user's résumés among it) in a folder of the
// application's name under the user's data folder: only the user may enter it.
void keep_data_folder_private() {
  const char* name = g_get_prgname();
  if (name == nullptr) return;
  GCharPtr dir(g_build_filename(g_get_user_data_dir(), name, nullptr));
  if (g_mkdir_with_parents(dir.get(), 0700) != 0 || g_chmod(dir.get(), 0700) != 0) {
    logs::err({"[shell] could not make the data folder private: ", g_strerror(errno)});
  }
}

}  // namespace

WebKitWebView* GtkShell::create_web_view() {
  keep_data_folder_private();
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kPageScheme, serve_page_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* self = static_cast<GtkShell*>(data);
          // Nothing below throws: toolkit calls and a string the configuration owns.
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, self->config_.product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                             return GTK_WIDGET(static_cast<GtkShell*>(d)->view_);
                           }),
                           self);
        })),
        this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string origin = page_origin();
  const std::string isolated = load_shell_script("/shell/bridge/isolated_world.js", origin);
  const std::string page = load_shell_script("/shell/bridge/page_world.js", origin);
  WebKitUserScript* isolated_script = webkit_user_script_new_for_world(
      isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptWorld, nullptr, nullptr);
  WebKitUserScript* page_script =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, isolated_script);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_script_unref(isolated_script);
  webkit_user_script_unref(page_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         kScriptWorld);
  g_signal_connect(content, "script-message-with-reply-received::talvora",
                   G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, developer_tools() ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Development builds: the page's console lines go to standard output with the app's own, so
  // the checks that no printed line holds a token cover the page as well.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              config_.development ? TRUE : FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  if (config_.window.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    // Half-transparent areas must not darken with each repaint of the software backing store.
    enable_backing_store_repair(true);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "close", G_CALLBACK((+[](WebKitWebView*, gpointer data) {
                     guarded("the view's close handler",
                             [data] { static_cast<GtkShell*>(data)->exit(0); });
                   })),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK((+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
        logs::err({"[shell] web process ended (reason ", std::to_string(static_cast<int>(reason)),
                   "); reloading the page"});
        webkit_web_view_reload(v);
      })),
      nullptr);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkShell*>(data);
                     self->last_press_ = {event->button, static_cast<gint>(event->x_root),
                                          static_cast<gint>(event->y_root), event->time};
                     return FALSE;
                   })),
                   this);
  return view;
}

void GtkShell::create_main_window() {
  const WindowConfig& wc = config_.window;
  window_created_ = true;
  gtk_window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(gtk_window_, wc.title.c_str());
  gtk_window_set_default_size(gtk_window_, static_cast<int>(wc.width), static_cast<int>(wc.height));
  gtk_window_set_decorated(gtk_window_, wc.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window_, wc.always_on_top ? TRUE : FALSE);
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
  view_ = create_web_view();
  gtk_widget_set_size_request(GTK_WIDGET(view_), 1, 1);
  gtk_container_add(GTK_CONTAINER(gtk_window_), GTK_WIDGET(view_));
  main_window_ = std::make_shared<GtkWindowHandle>(*this, wc.label, gtk_window_, view_);
  if (wc.min_width > 0 || wc.min_height > 0) {
    (void)main_window_->set_min_size({wc.min_width, wc.min_height});
  }
  g_signal_connect(gtk_window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     static_cast<GtkShell*>(data)->forget_main_window();
                   })),
                   this);
  attach_window_signals();
  webkit_web_view_load_uri(view_, page_url().c_str());
  if (wc.visible)
    gtk_widget_show_all(GTK_WIDGET(gtk_window_));
  else
    gtk_widget_show(GTK_WIDGET(view_));

  // The setup hook runs once the event loop is running.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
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

void GtkShell::fire_window_event(WindowEvent event) noexcept {
  guarded("a window-event listener", [&] {
    std::vector<std::function<void(WindowEvent)>> copy;
    {
      std::lock_guard lock(listeners_->mutex);
      copy = listeners_->window_event;
    }
    for (auto& listener : copy) listener(event);
  });
}

// The window and its view are gone: nothing may reach them any more.
void GtkShell::forget_main_window() noexcept {
  if (main_window_) main_window_->mark_destroyed();
  gtk_window_ = nullptr;
  view_ = nullptr;
  stop_theme_watch();
  fire_window_event(WindowEvent::Destroyed);
}

// The theme is watched on the process-wide settings, which outlive the window and the shell.
void GtkShell::stop_theme_watch() noexcept {
  if (theme_watch_ != 0) g_signal_handler_disconnect(gtk_settings_get_default(), theme_watch_);
  theme_watch_ = 0;
}

namespace {
template <WindowEvent E>
gboolean forward_widget_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->fire_window_event(E);
  return FALSE;
}
template <WindowEvent E>
void forward_notify(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkShell*>(data)->fire_window_event(E);
}
}  // namespace

void GtkShell::attach_window_signals() {
  g_signal_connect(
      gtk_window_, "configure-event",
      G_CALLBACK((+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        auto& g = self->geometry_;
        const bool resized = event->width != g.width || event->height != g.height;
        const bool moved = event->x != g.x || event->y != g.y;
        g = {event->x, event->y, event->width, event->height};
        if (resized) self->fire_window_event(WindowEvent::Resized);
        if (moved) self->fire_window_event(WindowEvent::Moved);
        return FALSE;
      })),
      this);
  g_signal_connect(gtk_window_, "focus-in-event",
                   G_CALLBACK(forward_widget_event<WindowEvent::FocusGained>), this);
  g_signal_connect(gtk_window_, "focus-out-event",
                   G_CALLBACK(forward_widget_event<WindowEvent::FocusLost>), this);
  g_signal_connect(gtk_window_, "delete-event",
                   G_CALLBACK(forward_widget_event<WindowEvent::CloseRequested>), this);
  g_signal_connect(gtk_window_, "notify::scale-factor",
                   G_CALLBACK(forward_notify<WindowEvent::ScaleFactorChanged>), this);
  theme_watch_ = g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name",
                                  G_CALLBACK(forward_notify<WindowEvent::ThemeChanged>), this);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  const auto refuse = [decision] {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  };
  // A fault while deciding refuses the load.
  auto decided = guarded(
      "the navigation policy",
      [&] { return static_cast<GtkShell*>(data)->decide_policy(decision, type); }, -1);
  return decided < 0 ? refuse() : decided;
}

gboolean GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(action_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const std::string own = page_origin() + "/";
  const bool main_frame = webkit_navigation_action_get_frame_name(action) == nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && main_frame && uri.starts_with(own)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links to the web leave the app for the default browser; every other load is refused.
  const bool user_link = webkit_navigation_action_is_user_gesture(action);
  if ((type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || user_link) && openable_url(uri)) {
    (void)open_url(uri);
  } else {
    logs::err("[shell] refused navigation to a foreign page");
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  // A fault before the message reached the bridge is answered here; the bridge answers its own.
  bool handed_over = false;
  const bool done = guarded("the page bridge", [&] {
    static_cast<GtkShell*>(data)->receive_script_message(value, reply, handed_over);
    return true;
  });
  if (!done && !handed_over) {
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

void GtkShell::receive_script_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                      bool& handed_over) {
  // The reply and the JavaScript context travel with the responder and are released on the
  // main thread once the answer has been given.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto pending =
      std::shared_ptr<Pending>(new Pending{webkit_script_message_reply_ref(reply),
                                           JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
                               [](Pending* p) {
                                 webkit_script_message_reply_unref(p->reply);
                                 g_object_unref(p->context);
                                 delete p;
                               });
  // Called once at most: by the bridge, which answers each message once, or below.
  InvokeRouter::Respond respond = [this, pending](bool ok, std::string json) {
    auto envelope = reply_envelope(ok, json);
    run_on_main([pending, envelope = std::move(envelope)]() {
      JSCValue* v = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };

  handed_over = true;
  if (!jsc_value_is_string(value)) {
    respond(false, json_text(Json("invalid invocation")));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  bridge_.handle(text.get(), respond);
}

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
    restart_requested_ = true;
    exit(0);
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
    case WindowOp::StartDragging:
      if (last_press_.button == 0) return unavailable("no pointer press to drag from");
      gtk_window_begin_move_drag(gtk_window_, static_cast<gint>(last_press_.button),
                                 last_press_.x_root, last_press_.y_root, last_press_.time);
      return nullptr;
    case WindowOp::OuterPosition:
    case WindowOp::InnerPosition: {
      gint x = 0, y = 0;
      gtk_window_get_position(gtk_window_, &x, &y);
      return Json{{"x", x * scale}, {"y", y * scale}};
    }
    case WindowOp::OuterSize:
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
  return unavailable("unknown window operation");
}
bool GtkShell::make_active_window_clear() {
  GtkWindow* active = app_ != nullptr ? gtk_application_get_active_window(app_) : nullptr;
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

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  auto win = main_window_;
  if (!win || win->label() != label || win->destroyed()) return nullptr;
  return win;
}

void GtkShell::deliver_to_page(std::string message) {
  run_on_main([this, message = std::move(message)]() {
    if (view_ == nullptr) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1,
                                                   g_variant_builder_end(&arguments), kScriptWorld,
                                                   nullptr, nullptr, nullptr, nullptr);
  });
}

ShellResult<void> GtkShell::emit(std::string_view event, const Json& payload) {
  deliver_to_page(event_message(event, payload));
  return {};
}

void GtkShell::run_on_main(std::function<void()> fn) { detail::invoke_on_main(std::move(fn)); }

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShell::exit(int status) {
  exit_status_ = status;
  run_on_main([this]() {
    if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
  });
}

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
  // The toolkit takes text up to its first NUL character: refused rather than cut short.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(std::string("the text holds a NUL character"));
  }
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    return std::unexpected(std::string("the text is not valid UTF-8"));
  }
  return call_on_main([this, &text]() -> ShellResult<void> {
    if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
    if (gtk_window_ == nullptr) {
      return std::unexpected(
          std::string(window_created_ ? "the window was destroyed" : "no window"));
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return std::unexpected(std::string("no clipboard on this display"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    store_clipboard(clipboard);
    return {};
  });
}

// gtk_clipboard_store hands the text to a clipboard manager, when one runs, and waits for it in a
// nested main loop (up to 10 s). A copy that arrives meanwhile only replaces the text: a nested
// store would replace the waiting one's state inside the toolkit. The waiting store then hands
// the newest text over once more.
void GtkShell::store_clipboard(GtkClipboard* clipboard) {
  if (storing_clipboard_) {
    clipboard_changed_ = true;
    return;
  }
  storing_clipboard_ = true;
  do {
    clipboard_changed_ = false;
    gtk_clipboard_store(clipboard);
  } while (clipboard_changed_);
  storing_clipboard_ = false;
}

bool GtkShell::developer_tools() const {
  return config_.development && g_getenv("TALVORA_DEVTOOLS") != nullptr;
}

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

ShellResult<void> GtkShell::add_global_shortcut_facility() {
  auto created = GlobalShortcuts::create();
  if (!created) return std::unexpected(created.error());
  shortcuts_ = std::move(*created);
  return {};
}

ShellResult<void> GtkShell::register_global_shortcut(const GlobalShortcut& shortcut,
                                                     std::function<void()> on_press) {
  if (!shortcuts_) return std::unexpected("the global-shortcut facility was not added");
  return shortcuts_->bind(shortcut, std::move(on_press));
}

}  // namespace talvora::shell::gtk
