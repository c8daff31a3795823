/*
 * Builds and runs the web view that hosts the page. create_view must run first: it makes the web
 * context (app scheme, event module when found, automation), the content manager with the bridge
 * scripts and message handler, and the settings, then hooks the view's signals. Script messages go
 * from the isolated world to PageBridge, and its answer returns through invoke_on_main as a JSON
 * envelope. deliver() queues events on the main loop and sends them as user messages to the event
 * module, or through a script call when the module is absent.
 */
#include "shell/gtk/page_host.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <glib/gstdio.h>

#include "base/invoke_args.hpp"
#include "base/log.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/backing_store_repair.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_assets.hpp"

// Accessor for the executable's compiled-in resource bundle; the bridge scripts are read from it.
extern "C" GResource* talvora_shell_get_resource(void);

namespace talvora::shell::gtk {

namespace {

// The isolated world's name. Both the message handler and deliver()'s script call use this world.
constexpr const char* kScriptWorld = "talvora";
constexpr const char* kMessageHandler = "talvora";
// The web process's event module (web_extension/page_events.cpp) and the message it takes.
constexpr const char* kEventModule = "libtalvora-page-events.so";
constexpr const char* kEventMessage = "talvora-event";

// Reads a script from the shell's resources and replaces each @APP_ORIGIN@ with the origin. An
// absent resource gives an empty script.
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

// Wraps the bridge's JSON text: ok with "5" gives {"ok":true,"value":5}, and a failure wraps its
// JSON under "error". The json argument must already be JSON text, since it is inserted unquoted.
std::string reply_envelope(bool ok, const std::string& json) {
  return ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
}

// The web view keeps the page's storage (the user's résumés among it) in a folder of the
// application's name under the user's data folder: only the user may enter it.
void keep_data_folder_private() {
  // Without a program name there is no folder to guard; prepare_process sets the name to talvora.
  const char* name = g_get_prgname();
  if (name == nullptr) return;
  GCharPtr dir(g_build_filename(g_get_user_data_dir(), name, nullptr));
  // mkdir applies the mode only when it creates the folder, so chmod also narrows a folder that
  // already existed. A failure is logged and start-up goes on.
  if (g_mkdir_with_parents(dir.get(), 0700) != 0 || g_chmod(dir.get(), 0700) != 0) {
    logs::err({"[shell] could not make the data folder private: ", g_strerror(errno)});
  }
}

// The folder of the web process's event module: beside the installed executable under
// lib/talvora, or, in development builds, the build tree's folder next to the executable.
std::optional<std::filesystem::path> event_module_dir(bool development) {
  std::error_code ec;
  // The executable's real path. If it cannot be read, no module is looked for, and events go
  // through scripts.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // For /usr/bin/talvora this gives /usr/lib/talvora/web-extensions. The installed folder is tried
  // first, even in development builds.
  std::vector<std::filesystem::path> dirs{exe.parent_path().parent_path() / "lib" / "talvora" /
                                          "web-extensions"};
  if (development) dirs.push_back(exe.parent_path() / "web-extensions");
  for (const auto& dir : dirs) {
    if (std::filesystem::is_regular_file(dir / kEventModule, ec)) return dir;
  }
  return std::nullopt;
}

}  // namespace

PageHost::PageHost(const ShellConfig& config, PageBridge& bridge, Callbacks callbacks)
    : config_(config), bridge_(bridge), callbacks_(std::move(callbacks)) {}

std::string PageHost::app_origin() const { return std::string(kPageScheme) + "://" + kPageHost; }

// The origin the bridge serves: the embedded page's, or the development server's.
std::string PageHost::page_origin() const {
  if (!config_.dev_url) return app_origin();
  GUri* uri = g_uri_parse(config_.dev_url->c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return app_origin();
  std::string origin = std::string(g_uri_get_scheme(uri)) + "://" + g_uri_get_host(uri);
  if (g_uri_get_port(uri) > 0) origin += ":" + std::to_string(g_uri_get_port(uri));
  g_uri_unref(uri);
  return origin;
}

std::string PageHost::page_url() const {
  if (config_.dev_url) return *config_.dev_url;
  return app_origin() + "/" + config_.page_path;
}

bool PageHost::developer_tools() const {
  // Needs both a development build and the variable being set; the variable's value is not read.
  return config_.development && g_getenv("TALVORA_DEVTOOLS") != nullptr;
}

WebKitWebContext* PageHost::create_context(bool automation) {
  WebKitWebContext* context = webkit_web_context_new();
  // Every app-scheme request goes to serve_page_asset. The scheme is registered as secure and
  // CORS-enabled so the page's origin is treated like a secure web origin.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (auto dir = event_module_dir(config_.development)) {
    webkit_web_context_set_web_extensions_directory(context, dir->c_str());
    // The event module receives the page origin as its initialization data.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(page_origin().c_str()));
    // Set only here, so deliver() sends messages only when the module's folder was found and given
    // to the context.
    events_by_message_ = true;
  } else {
    logs::err({"[shell] ", kEventModule, " not found; events reach the page through scripts"});
  }
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* self = static_cast<PageHost*>(data);
          // Nothing below throws: toolkit calls and a string the configuration owns.
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, self->config_.product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                             // Every session that asks for a view gets this host's view; no new
                             // view is created.
                             return GTK_WIDGET(static_cast<PageHost*>(d)->view_);
                           }),
                           self);
        })),
        this);
  }
  return context;
}

// The bridge's two scripts (the isolated world's and the page's) and the message handler, which
// only the isolated world can reach.
WebKitUserContentManager* PageHost::create_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both scripts and the event module receive the same page_origin().
  const std::string origin = page_origin();
  const std::string isolated = load_shell_script("/shell/bridge/isolated_world.js", origin);
  const std::string page = load_shell_script("/shell/bridge/page_world.js", origin);
  // Injected at document start in the top frame only, so the bridge exists before the page's
  // scripts run, and subframes get none.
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
  // The handler is registered only in kScriptWorld, so postings from the page's main world never
  // reach on_script_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         kScriptWorld);
  // The ::talvora detail selects this handler's messages. Returning TRUE from the handler keeps
  // the reply open for a later answer.
  g_signal_connect(content, "script-message-with-reply-received::talvora",
                   G_CALLBACK(on_script_message), this);
  return content;
}

WebKitSettings* PageHost::create_settings() const {
  WebKitSettings* settings = webkit_settings_new();
  // The page is painted in software, matching the GL and DMA-BUF settings made in prepare_process.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, developer_tools() ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Development builds: the page's console lines go to standard output with the app's own, so
  // the checks that no printed line holds a token cover the page as well.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              config_.development ? TRUE : FALSE);
  return settings;
}

WebKitWebView* PageHost::create_view(bool automation) {
  // The storage folder is made private before the context that stores into it exists.
  keep_data_folder_private();
  context_ = create_context(automation);
  WebKitUserContentManager* content = create_content_manager();
  WebKitSettings* settings = create_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the content manager and settings, so the local ones are
  // dropped.
  g_object_unref(content);
  g_object_unref(settings);

  // With a transparent window, the view starts with a clear background before its first paint.
  if (config_.window.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    // Half-transparent areas must not darken with each repaint of the software backing store.
    enable_backing_store_repair(true);
  }
  // The signal handlers reach the host through their user data, so they do not depend on view_
  // being set first.
  watch_view(view);
  view_ = view;
  return view;
}

void PageHost::watch_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The close callback runs under guarded(), so a throwing callback does not unwind into GTK.
  g_signal_connect(view, "close", G_CALLBACK((+[](WebKitWebView*, gpointer data) {
                     guarded("the view's close handler",
                             [data] { static_cast<PageHost*>(data)->callbacks_.close(); });
                   })),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK((+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
        logs::err({"[shell] web process ended (reason ", std::to_string(static_cast<int>(reason)),
                   "); reloading the page"});
        // The page is reloaded at once with the same URI after every web process end, without any
        // user action.
        webkit_web_view_reload(v);
      })),
      nullptr);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* self = static_cast<PageHost*>(data);
                     // Stored for starting window drags. Returning FALSE lets the press go on to
                     // the page.
                     self->last_press_ = {event->button, static_cast<gint>(event->x_root),
                                          static_cast<gint>(event->y_root), event->time};
                     return FALSE;
                   })),
                   this);
}

void PageHost::load() {
  // Does nothing before create_view or after forget_view.
  if (view_ != nullptr) webkit_web_view_load_uri(view_, page_url().c_str());
}

gboolean PageHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  const auto refuse = [decision] {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  };
  // A fault while deciding refuses the load.
  auto decided = guarded(
      "the navigation policy",
      [&] { return static_cast<PageHost*>(data)->decide_policy(decision, type); }, -1);
  // guarded() gives -1 on a fault, while decide_policy itself returns only TRUE or FALSE. A
  // negative value therefore means a fault, and the load is ignored.
  return decided < 0 ? refuse() : decided;
}

gboolean PageHost::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Response decisions, about what to do with a fetched resource, are left to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(action_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const std::string own = page_origin() + "/";
  // A null frame name is taken as the main frame; a named target counts as another frame.
  const bool main_frame = webkit_navigation_action_get_frame_name(action) == nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && main_frame && uri.starts_with(own)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links to the web leave the app for the default browser; every other load is refused.
  const bool user_link = webkit_navigation_action_is_user_gesture(action);
  // A foreign URL is handed to the browser only when it opens a new window or follows a user
  // gesture, and openable_url accepts it. In every case the web view itself does not load it.
  if ((type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || user_link) && openable_url(uri)) {
    callbacks_.open_link(uri);
  } else {
    logs::err("[shell] refused navigation to a foreign page");
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean PageHost::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  // A fault before the message reached the bridge is answered here; the bridge answers its own.
  bool handed_over = false;
  // handed_over separates two kinds of fault. A fault before the responder existed is answered
  // here; after that point, respond owns the reply.
  const bool done = guarded("the page bridge", [&] {
    static_cast<PageHost*>(data)->receive_script_message(value, reply, handed_over);
    return true;
  });
  if (!done && !handed_over) {
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  // TRUE keeps the reply alive for an answer given after this handler returns.
  return TRUE;
}

void PageHost::receive_script_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                      bool& handed_over) {
  // The reply and the JavaScript context travel with the responder and are released on the
  // main thread once the answer has been given.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  // Both the reply and the JavaScript context get their own reference here. Every copy of respond
  // shares this pair, and the deleter runs with the last copy.
  auto pending =
      std::shared_ptr<Pending>(new Pending{webkit_script_message_reply_ref(reply),
                                           JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
                               [](Pending* p) {
                                 webkit_script_message_reply_unref(p->reply);
                                 g_object_unref(p->context);
                                 delete p;
                               });
  // Called once at most: by the bridge, which answers each message once, or below.
  InvokeRouter::Respond respond = [pending](bool ok, std::string json) {
    auto envelope = reply_envelope(ok, json);
    invoke_on_main([pending, envelope = std::move(envelope)]() {
      JSCValue* v = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };

  // Set before any answer, so from here on on_script_message leaves the reply to respond.
  handed_over = true;
  // Only string messages reach the bridge; any other value is answered with an error.
  if (!jsc_value_is_string(value)) {
    respond(false, json_text(Json("invalid invocation")));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  bridge_.handle(text.get(), respond);
}

void PageHost::deliver(std::string message) {
  // Captures this, so the host must outlive every queued delivery. view_ is checked on the main
  // thread, so a delivery after forget_view is dropped.
  invoke_on_main([this, message = std::move(message)]() {
    if (view_ == nullptr) return;
    if (events_by_message_) {
      // A message's text must be UTF-8; the event's JSON always is.
      if (!g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr)) return;
      // The new user message's floating reference goes to the send call, and no reply is asked
      // for.
      webkit_web_view_send_message_to_page(
          view_, webkit_user_message_new(kEventMessage, g_variant_new_string(message.c_str())),
          nullptr, nullptr, nullptr);
      return;
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message.c_str()));
    // The function body runs in kScriptWorld with `message` as its one argument, and no result is
    // waited for.
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1,
                                                   g_variant_builder_end(&arguments), kScriptWorld,
                                                   nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace talvora::shell::gtk
