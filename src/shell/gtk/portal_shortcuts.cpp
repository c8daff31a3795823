/*
 * Binds global shortcuts through the desktop portal's GlobalShortcuts interface on the session
 * bus. start() connects, then probes the interface version, creates a session and, once it holds a
 * valid path, binds every shortcut added by then. Each step runs from a D-Bus reply or a Response
 * signal. All GDBus callbacks reach the shared State through weak handles, so replies after the
 * client is destroyed do nothing. The outcome callback is told at most once: true when binding
 * succeeds, false at the first failure.
 */
#include "shell/gtk/portal_shortcuts.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace talvora::shell::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Both deleters accept null, so an empty result from a failed call can be held the same way.
struct GVariantDeleter {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The D-Bus error text without GDBus's "GDBus.Error:name: " prefix, with the error's name.
std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  // The remote name is read before stripping; a local GLib error has no remote name.
  GCharPtr remote(g_dbus_error_get_remote_error(error));
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  if (remote) text += std::string(" (") + remote.get() + ")";
  return text;
}

// Code 0 is success and never reaches here; codes other than 1 and 2 are shown only as their
// number.
std::string response_text(guint32 code) {
  switch (code) {
    case 1:
      return "response 1: cancelled by the user";
    case 2:
      return "response 2: refused or ended by the desktop";
    default:
      return "response " + std::to_string(code);
  }
}

// The portal's trigger for a GTK accelerator, in the XDG shortcuts format: "<Ctrl><Shift>G" is
// "CTRL+SHIFT+g".
ShellResult<std::string> portal_trigger(const std::string& accelerator) {
  guint keyval = 0;
  GdkModifierType mods{};
  // Text that cannot be parsed leaves keyval at 0.
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &mods);
  if (keyval == 0) return std::unexpected("invalid shortcut " + accelerator);
  // Lowering the keyval turns G into "g". Prefixes always come in the fixed order CTRL, ALT,
  // SHIFT, LOGO, whatever order the accelerator used.
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(keyval));
  if (name == nullptr) return std::unexpected("no key name for shortcut " + accelerator);
  std::string trigger;
  if (mods & GDK_CONTROL_MASK) trigger += "CTRL+";
  if (mods & GDK_MOD1_MASK) trigger += "ALT+";
  if (mods & GDK_SHIFT_MASK) trigger += "SHIFT+";
  // Both Super and Mod4 map to LOGO.
  if (mods & (GDK_SUPER_MASK | GDK_MOD4_MASK)) trigger += "LOGO+";
  return trigger + name;
}

// The portal's object path for a caller's Request or Session: ":1.42" and "tok" under "request"
// give "/org/freedesktop/portal/desktop/request/1_42/tok".
std::string portal_handle_path(const std::string& kind, const std::string& unique_name,
                               const std::string& token) {
  // The leading ':' of a unique name is dropped, and its dots become underscores.
  std::string sender = unique_name.starts_with(':') ? unique_name.substr(1) : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/" + kind + "/" + sender + "/" + token;
}

}  // namespace

// ---- The client's state --------------------------------------------------------------------

// Everything the GDBus callbacks reach. They hold it weakly (a heap std::weak_ptr as their user
// data), so that a reply or signal arriving after the client is gone finds nothing.
struct PortalShortcuts::State : std::enable_shared_from_this<State> {
  struct Shortcut {
    GlobalShortcut key;
    std::string trigger;
    std::function<void()> on_activated;
  };

  // A call answered through a Request object: its Response signal's subscription, what to do
  // with the results of a success, and what a failure means for the user.
  struct Pending {
    std::string method;
    std::string failed;
    std::string path;
    // 0 until subscribed; it is replaced when the portal answers with another Request path.
    guint subscription = 0;
    std::function<void(GVariant* results)> done;
  };

  GDBusConnection* bus = nullptr;
  // Cancelled in the destructor, so outstanding calls finish with G_IO_ERROR_CANCELLED and their
  // callbacks return early.
  GCancellable* cancellable = g_cancellable_new();
  // The connection's unique name, used to predict Request paths.
  std::string unique_name;
  Outcome outcome;
  // Keeps tell() to a single call of outcome.
  bool outcome_told = false;

  std::vector<Shortcut> shortcuts;
  // Set just before BindShortcuts is sent; add() refuses shortcuts after that.
  bool bind_sent = false;
  // Empty before CreateSession succeeds, after close_session, and after the portal closes the
  // session. on_activated and close_session check it.
  std::string session_path;
  guint activated_subscription = 0;
  guint closed_subscription = 0;
  gulong shutdown_handler = 0;

  // Request ids start at 1, giving tokens such as talvora_1.
  unsigned next_request = 0;
  std::map<unsigned, Pending> pending;

  // The session Close is sent and flushed while the bus is still held. The signal subscriptions
  // are dropped, and GDBus frees their Refs through free_ref. Outstanding calls are cancelled
  // before the bus is released.
  ~State() {
    close_session();
    for (auto& [id, p] : pending) g_dbus_connection_signal_unsubscribe(bus, p.subscription);
    if (activated_subscription != 0)
      g_dbus_connection_signal_unsubscribe(bus, activated_subscription);
    if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
    GApplication* app = g_application_get_default();
    if (shutdown_handler != 0 && app != nullptr) g_signal_handler_disconnect(app, shutdown_handler);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (bus != nullptr) g_object_unref(bus);
  }

  // ---- User data for C callbacks: a weak handle, plus a number where one is needed.

  struct Ref {
    std::weak_ptr<State> state;
    unsigned id = 0;
  };
  // Each call allocates a new Ref. Its receiver (GDBus, the idle source or a signal closure) frees
  // it through free_ref.
  Ref* ref(unsigned id = 0) { return new Ref{weak_from_this(), id}; }
  static void free_ref(gpointer data) { delete static_cast<Ref*>(data); }
  // The state a callback's user data points at, when it is still there.
  static std::shared_ptr<State> from(gpointer data) {
    // Empty once the State is gone, which makes every callback return without doing anything.
    return static_cast<Ref*>(data)->state.lock();
  }

  void tell(bool bound) {
    if (outcome_told) return;
    outcome_told = true;
    if (outcome) outcome(bound);
  }

  // What the user can do instead: the desktop's own shortcuts running the command-line actions.
  std::string fallback_hint() const {
    std::string commands;
    for (const auto& s : shortcuts) {
      // With ids a and b, this gives "bind `talvora --a`, `talvora --b` in the desktop's keyboard
      // settings".
      commands += (commands.empty() ? "`talvora --" : ", `talvora --") + s.key.id + "`";
    }
    if (commands.empty()) commands = "`talvora --<shortcut>`";
    return "bind " + commands + " in the desktop's keyboard settings";
  }

  // A session that bound nothing is of no use: it is closed at once.
  void fail(const std::string& line) {
    logs::err({"[shortcuts] ", line});
    // The session is closed before the outcome is told.
    close_session();
    tell(false);
  }

  guint subscribe(const char* interface, const char* member, const char* path,
                  GDBusSignalCallback callback, unsigned id = 0) {
    // Matches on the portal's bus name, interface, member and path. The Ref carries the request id
    // that Response handlers need.
    return g_dbus_connection_signal_subscribe(bus, kPortalName, interface, member, path, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, ref(id),
                                              &State::free_ref);
  }

  // ---- Requests: a method that answers with a Request path, then a Response signal on it.

  // Calls `method` of the GlobalShortcuts interface with the parameters `make` builds around
  // its options, which hold the handle token already. The Response is subscribed to before the
  // call goes out, on the path the portal documents for this caller and token; a portal that
  // answers with another path is followed there. A failure is told with `failed` in front.
  void request(const char* method, std::string failed,
               const std::function<GVariant*(GVariantBuilder* options)>& make,
               std::function<void(GVariant* results)> done) {
    // For example, the third request uses the token talvora_3. For the unique name :1.42, its path
    // is /org/freedesktop/portal/desktop/request/1_42/talvora_3.
    const unsigned id = ++next_request;
    const std::string token = "talvora_" + std::to_string(id);
    Pending p{method, std::move(failed), portal_handle_path("request", unique_name, token), 0,
              std::move(done)};
    p.subscription = subscribe(kRequestInterface, "Response", p.path.c_str(), &on_response, id);
    pending.emplace(id, std::move(p));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // make() ends the options builder inside the parameter tuple. The reply type asked for is the
    // Request object path.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kShortcutsInterface, method,
                           make(&options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           cancellable, &on_request_started, ref(id));
  }

  // Ends a pending request with its outcome (once: the request is forgotten first).
  void finish(unsigned id, ShellResult<GVariantPtr> results) {
    auto it = pending.find(id);
    // An unknown id means the request has already ended, for example by a Response and then a
    // failed reply. The later outcome is ignored.
    if (it == pending.end()) return;
    Pending p = std::move(it->second);
    pending.erase(it);
    g_dbus_connection_signal_unsubscribe(bus, p.subscription);
    if (!results) {
      // Any failed step ends the whole flow: fail() closes the session and tells false.
      return fail(p.failed + " (" + p.method + ": " + results.error() + "); " + fallback_hint());
    }
    p.done(results->get());
  }

  static void on_request_started(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    // The id and the weak handle are read before the Ref is freed; this callback owns that Ref.
    const unsigned id = static_cast<Ref*>(data)->id;
    auto self = from(data);
    free_ref(data);
    // A cancelled call means the State is being destroyed, so there is nothing left to do.
    if (!self || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    guarded("the portal's request reply", [&] {
      if (!reply) return self->finish(id, std::unexpected(error_text(error.get())));
      const char* handle = nullptr;
      g_variant_get(reply.get(), "(&o)", &handle);
      auto it = self->pending.find(id);
      // When the path matches, the subscription made in request() already waits there. A request
      // that has already ended needs nothing.
      if (it == self->pending.end() || it->second.path == handle) return;
      // An older portal chose its own path: follow the Response there.
      g_dbus_connection_signal_unsubscribe(self->bus, it->second.subscription);
      it->second.path = handle;
      it->second.subscription =
          self->subscribe(kRequestInterface, "Response", handle, &on_response, id);
    });
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto self = from(data);
    if (!self) return;
    // The id comes from the Ref that subscribe() made; that Ref stays owned by the subscription.
    const unsigned id = static_cast<Ref*>(data)->id;
    guarded("the portal's response", [&] {
      // A Response with other parameter types ends the request as a failure instead of being read
      // with the wrong format.
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return self->finish(id, std::unexpected("a response of the wrong type"));
      }
      guint32 code = 0;
      GVariant* results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &code, &results);
      GVariantPtr owned(results);
      // Only code 0 lets done run; any other code fails the step with response_text's wording.
      if (code != 0) return self->finish(id, std::unexpected(response_text(code)));
      self->finish(id, std::move(owned));
    });
  }

  // ---- The steps.

  void probe(const std::string& session) {
    // Reads the interface's version property. An error reply, or a value that is not a uint32,
    // leaves the version at 0.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kShortcutsInterface, "version"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                           &on_probed, new ProbeRef{weak_from_this(), session});
  }

  struct ProbeRef {
    std::weak_ptr<State> state;
    std::string session;
  };

  static void on_probed(GObject* source, GAsyncResult* result, gpointer data) {
    // Owned at once, so the ProbeRef is freed on every return path.
    std::unique_ptr<ProbeRef> probe(static_cast<ProbeRef*>(data));
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    auto self = probe->state.lock();
    if (!self || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    guarded("the portal's version", [&] {
      guint32 version = 0;
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        GVariantPtr owned(value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
          version = g_variant_get_uint32(value);
      }
      if (version == 0) {
        const std::string why = reply ? "no version" : error_text(error.get());
        return self->fail("Wayland session (" + probe->session +
                          "): the desktop portal offers no GlobalShortcuts (" + why + "); " +
                          self->fallback_hint());
      }
      logs::out({"[shortcuts] Wayland session (", probe->session,
                 "): the desktop portal's GlobalShortcuts, version ", std::to_string(version)});
      // Reached only with a version above 0.
      self->create_session();
    });
  }

  void create_session() {
    const std::string session_token = "talvora_session_" + std::to_string(g_random_int());
    request(
        "CreateSession", "the desktop portal created no shortcut session",
        [&](GVariantBuilder* options) {
          // make is called inside request() while session_token still exists, so capturing it by
          // reference works.
          g_variant_builder_add(options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", options);
        },
        [this](GVariant* results) {
          // "session_handle" is a string holding an object path (an object path in some
          // portals).
          GVariantPtr handle(g_variant_lookup_value(results, "session_handle", nullptr));
          const char* path = nullptr;
          if (handle && (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
            path = g_variant_get_string(handle.get(), nullptr);
          }
          // A string that is not a valid object path is refused, because it is later used as a
          // path in calls and signal filters.
          if (path == nullptr || !g_variant_is_object_path(path)) {
            return fail("the desktop portal created a session without a valid handle; " +
                        fallback_hint());
          }
          session_path = path;
          bind_shortcuts();
        });
  }

  void bind_shortcuts() {
    // Both signals are subscribed before BindShortcuts is sent. Activated is filtered only by the
    // portal path; on_activated checks the session itself.
    activated_subscription =
        subscribe(kShortcutsInterface, "Activated", kPortalPath, &on_activated);
    closed_subscription =
        subscribe(kSessionInterface, "Closed", session_path.c_str(), &on_session_closed);
    bind_sent = true;
    request(
        "BindShortcuts", "the desktop portal did not bind the shortcuts",
        [&](GVariantBuilder* options) {
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
          for (const auto& s : shortcuts) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description",
                                  g_variant_new_string(s.key.description.c_str()));
            g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                  g_variant_new_string(s.trigger.c_str()));
            // Each entry carries the shortcut id with its description and preferred trigger. The
            // desktop may assign another trigger.
            g_variant_builder_add(&list, "(sa{sv})", s.key.id.c_str(), &props);
          }
          // The empty string is the parent window identifier, so no window is named to the portal.
          return g_variant_new("(oa(sa{sv})sa{sv})", session_path.c_str(), &list, "", options);
        },
        [this](GVariant* results) {
          logs::out({"[shortcuts] bound through the desktop portal: ", bound_summary(results)});
          tell(true);
        });
  }

  // "toggle-window (Ctrl+Shift+G), …" from BindShortcuts' results, or the ids asked for.
  std::string bound_summary(GVariant* results) const {
    std::string out;
    GVariantPtr list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    // Results without a shortcuts list of this type give just the ids that were asked for.
    if (!list) {
      for (const auto& s : shortcuts) out += (out.empty() ? "" : ", ") + s.key.id;
      return out;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const char* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      GVariantPtr owned(props);
      const char* trigger = nullptr;
      out += (out.empty() ? "" : ", ") + std::string(id);
      // toggle-window with the trigger description Ctrl+Shift+G adds "toggle-window
      // (Ctrl+Shift+G)". An empty description adds only the id.
      if (g_variant_lookup(props, "trigger_description", "&s", &trigger) && *trigger != '\0') {
        out += std::string(" (") + trigger + ")";
      }
    }
    return out;
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto self = from(data);
    if (!self) return;
    guarded("a portal shortcut", [&] {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
      const char* session = nullptr;
      const char* id = nullptr;
      g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
      // Activations from another session, or after the session path was cleared, are ignored.
      if (self->session_path != session) return;
      for (const auto& s : self->shortcuts) {
        if (s.key.id == id) {
          // The first shortcut with a matching id runs.
          s.on_activated();
          return;
        }
      }
    });
  }

  static void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant*, gpointer data) {
    auto self = from(data);
    if (!self) return;
    guarded("the portal's session end", [&] {
      logs::err("[shortcuts] the desktop portal closed the shortcut session");
      // Only the path is cleared: later activations stop matching, and close_session finds nothing
      // to close. The outcome is not told again.
      self->session_path.clear();
    });
  }

  // Closes the session (once) and pushes the call out at once: at shutdown the process ends
  // right after.
  void close_session() noexcept {
    // There is nothing to close before CreateSession succeeds, after a previous close, or without
    // a bus.
    if (session_path.empty() || bus == nullptr) return;
    g_dbus_connection_call(bus, kPortalName, session_path.c_str(), kSessionInterface, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                           nullptr);
    // A synchronous flush: it returns only once the queued Close has been written out.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    session_path.clear();
  }

  // The no-bus message that start() built, logged later by on_no_bus.
  std::string no_bus;
  static gboolean on_no_bus(gpointer data) {
    // Runs on the main loop after start() has returned, so shortcuts added in between appear in
    // the hint.
    if (auto self = from(data)) {
      guarded("the portal client", [&] { self->fail(self->no_bus + self->fallback_hint()); });
    }
    return G_SOURCE_REMOVE;
  }

  static void on_shutdown(GApplication*, gpointer data) {
    auto self = from(data);
    if (!self) return;
    // Shutdown closes the session early, so the destructor's later close_session finds nothing to
    // do.
    self->close_session();
  }
};

// ---- PortalShortcuts --------------------------------------------------------------------------

PortalShortcuts::PortalShortcuts(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping the client releases the only long-lived strong reference, so the State ends here unless
// a callback holds a locked copy at that moment.
PortalShortcuts::~PortalShortcuts() = default;

std::unique_ptr<PortalShortcuts> PortalShortcuts::start(const std::string& session,
                                                        Outcome outcome) {
  // The client holds the strong reference to the State; every callback holds a weak one.
  auto state = std::make_shared<State>();
  state->outcome = std::move(outcome);
  std::unique_ptr<PortalShortcuts> client(new PortalShortcuts(state));
  GError* raw = nullptr;
  // Blocks until the session bus connection exists or fails.
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  const char* unique_name =
      state->bus != nullptr ? g_dbus_connection_get_unique_name(state->bus) : nullptr;
  // A connection with no unique name is treated like no bus at all.
  if (unique_name == nullptr) {
    // Told from the main loop, once start-up has added the shortcuts the hint names.
    state->no_bus = "Wayland session (" + session + "): no session bus for the desktop portal (" +
                    error_text(error.get()) + "); ";
    // The idle source runs once and frees its Ref afterwards.
    g_idle_add_full(G_PRIORITY_DEFAULT, &State::on_no_bus, state->ref(), &State::free_ref);
    return client;
  }
  state->unique_name = unique_name;
  // Without a default GApplication there is no shutdown hook, and only the destructor closes the
  // session.
  if (GApplication* app = g_application_get_default()) {
    state->shutdown_handler = g_signal_connect_data(
        app, "shutdown", G_CALLBACK(&State::on_shutdown), state->ref(),
        [](gpointer data, GClosure*) { State::free_ref(data); }, static_cast<GConnectFlags>(0));
  }
  // The chain continues from the probe's reply; shortcuts added before it reaches bind_shortcuts
  // are the ones bound.
  state->probe(session);
  return client;
}

ShellResult<void> PortalShortcuts::add(const GlobalShortcut& shortcut,
                                       std::function<void()> on_activated) {
  // Checked in order: a readable accelerator, a non-empty id, then that binding has not started. A
  // refused shortcut is not stored.
  auto trigger = portal_trigger(shortcut.accelerator);
  if (!trigger) return std::unexpected(trigger.error());
  if (shortcut.id.empty()) return std::unexpected("a shortcut without an id");
  if (state_->bind_sent) {
    return std::unexpected("shortcut " + shortcut.id +
                           " added after the desktop portal bound the others");
  }
  state_->shortcuts.push_back({shortcut, *trigger, std::move(on_activated)});
  return {};
}

}  // namespace talvora::shell::gtk
