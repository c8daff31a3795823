// The portal's request protocol: the caller picks a handle_token, which fixes the path of the
// Request object the portal will create (/org/freedesktop/portal/desktop/request/SENDER/TOKEN);
// we subscribe to that object's Response signal before the call, so that an answer cannot slip
// by, and follow the handle the call returns should it differ (portals older than 0.9).
//
// Everything runs on the calling thread: its own connection to the session bus (the toolkit's
// shared one stays untouched, and a bus changed in the environment is followed), its own main
// context pushed as the thread's default, every step asynchronous under one deadline.
#include "linux/portal_screenshot.hpp"

#include <gio/gio.h>

#include <atomic>
#include <string_view>

namespace talvora::capture {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto tenths = limit.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

// What the asynchronous steps report back. Callbacks only ever run inside our iterations of the
// context, on this thread.
struct Exchange {
  GMainContext* context = nullptr;
  bool expired = false;  // the deadline passed
  int outstanding = 0;   // asynchronous operations whose callback has not run yet

  GDBusConnection* connection = nullptr;
  GError* connect_error = nullptr;
  bool connected = false;

  GVariant* call_reply = nullptr;
  GError* call_error = nullptr;
  bool called = false;

  bool answered = false;
  guint32 code = 2;
  std::string uri;

  // Runs the context until `done` or the deadline.
  bool run_until(const bool& done) {
    while (!done && !expired) g_main_context_iteration(context, TRUE);
    return done;
  }
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->connection = g_dbus_connection_new_for_address_finish(result, &exchange->connect_error);
  exchange->connected = true;
  --exchange->outstanding;
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->call_reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &exchange->call_error);
  exchange->called = true;
  --exchange->outstanding;
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (exchange->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  const gchar* uri = nullptr;
  try {
    if (g_variant_lookup(results, "uri", "&s", &uri)) exchange->uri = uri;
  } catch (...) {
    code = 2;
  }
  g_variant_unref(results);
  exchange->code = code;
  exchange->answered = true;
}

void on_flushed(GObject* source, GAsyncResult* result, gpointer data) {
  g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
  --static_cast<Exchange*>(data)->outstanding;
}

gboolean on_deadline(gpointer data) {
  static_cast<Exchange*>(data)->expired = true;
  return G_SOURCE_REMOVE;
}

gboolean on_grace_over(gpointer late) {
  *static_cast<bool*>(late) = true;
  return G_SOURCE_REMOVE;
}

// The part of the request path that names us: our unique bus name without its ':', dots as '_'.
std::string sender_element(GDBusConnection* connection) {
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "talvora_shot" + std::to_string(++counter);
}

std::string message_of(const GError* error) { return error != nullptr ? error->message : "?"; }

std::string no_answer(std::chrono::milliseconds limit) {
  return "Error: the desktop portal did not answer the screenshot request within " +
         seconds_text(limit);
}

GrabFailure describe_call_error(const GError* error, std::chrono::milliseconds limit) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return no_answer(limit);
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED)) {
    return "Error: no desktop portal on the session bus (org.freedesktop.portal.Desktop, needed "
           "for screenshots in a Wayland session): " +
           message_of(error);
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
    return "Error: the desktop portal offers no Screenshot interface (the desktop's portal "
           "backend lacks screenshots): " +
           message_of(error);
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    return {
        "Error: screenshot refused: the desktop portal denied the request: " + message_of(error),
        true};
  }
  return "Error: the desktop portal's screenshot request failed: " + message_of(error);
}

GrabFailure describe_response(guint32 code) {
  switch (code) {
    case 1:
      return {
          "Error: screenshot refused: the user cancelled or denied the desktop's screenshot "
          "request",
          true};
    case 2:
      return {
          "Error: screenshot refused: the desktop ended the screenshot request without a "
          "picture (denied or cancelled)",
          true};
    default:
      return "Error: the desktop portal answered the screenshot request with code " +
             std::to_string(code);
  }
}

// Owns what the exchange acquired and gives it back on every path: the subscription, the
// connection, the deadline, the context (popped as the thread's default). Operations still
// running are cancelled and their callbacks run (bounded), so nothing is left referring to the
// exchange on this stack.
class Session {
 public:
  explicit Session(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    exchange_.context = g_main_context_new();
    g_main_context_push_thread_default(exchange_.context);
    deadline_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(deadline_, on_deadline, &exchange_, nullptr);
    g_source_attach(deadline_, exchange_.context);
  }
  ~Session() {
    g_cancellable_cancel(cancellable_);
    unsubscribe();
    // The cancelled operations complete soon; a second, short limit guards the wait.
    GSource* grace = g_timeout_source_new(2000);
    bool late = false;
    g_source_set_callback(grace, on_grace_over, &late, nullptr);
    g_source_attach(grace, exchange_.context);
    while (exchange_.outstanding > 0 && !late) g_main_context_iteration(exchange_.context, TRUE);
    g_source_destroy(grace);
    g_source_unref(grace);
    if (exchange_.connection != nullptr) {
      g_dbus_connection_close(exchange_.connection, nullptr, nullptr, nullptr);
      g_object_unref(exchange_.connection);
    }
    if (exchange_.call_reply != nullptr) g_variant_unref(exchange_.call_reply);
    g_clear_error(&exchange_.connect_error);
    g_clear_error(&exchange_.call_error);
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    while (g_main_context_iteration(exchange_.context, FALSE)) {
    }
    g_main_context_pop_thread_default(exchange_.context);
    g_main_context_unref(exchange_.context);
    g_object_unref(cancellable_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Exchange& exchange() { return exchange_; }
  GCancellable* cancellable() const { return cancellable_; }

  void subscribe(const std::string& request_path) {
    unsubscribe();
    // No sender: the portal answers from its unique name; the path is ours alone.
    subscription_ = g_dbus_connection_signal_subscribe(
        exchange_.connection, nullptr, kRequestInterface, "Response", request_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &exchange_, nullptr);
  }

 private:
  void unsubscribe() {
    if (subscription_ != 0)
      g_dbus_connection_signal_unsubscribe(exchange_.connection, subscription_);
    subscription_ = 0;
  }

  Exchange exchange_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace

std::expected<std::string, GrabFailure> request_portal_screenshot(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string line =
        "Error: no D-Bus session bus, needed for screenshots in a Wayland session: " +
        message_of(error);
    g_error_free(error);
    return std::unexpected(line);
  }

  Session session(limit);
  Exchange& exchange = session.exchange();
  ++exchange.outstanding;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, session.cancellable(), on_connected, &exchange);
  g_free(address);
  if (!exchange.run_until(exchange.connected)) {
    return std::unexpected("Error: the D-Bus session bus did not answer within " +
                           seconds_text(limit));
  }
  if (exchange.connection == nullptr) {
    return std::unexpected("Error: cannot connect to the D-Bus session bus for the screenshot: " +
                           message_of(exchange.connect_error));
  }

  const std::string token = next_token();
  std::string request_path =
      std::string(kPortalPath) + "/request/" + sender_element(exchange.connection) + "/" + token;
  session.subscribe(request_path);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  ++exchange.outstanding;
  g_dbus_connection_call(exchange.connection, kPortalName, kPortalPath,
                         "org.freedesktop.portal.Screenshot", "Screenshot",
                         g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()),
                         session.cancellable(), on_called, &exchange);
  if (!exchange.run_until(exchange.called)) return std::unexpected(no_answer(limit));
  if (exchange.call_reply == nullptr) {
    return std::unexpected(describe_call_error(exchange.call_error, limit));
  }
  const gchar* handle = nullptr;
  g_variant_get(exchange.call_reply, "(&o)", &handle);
  if (std::string_view(handle) != request_path && !exchange.answered) {
    request_path = handle;
    session.subscribe(request_path);
  }

  if (!exchange.run_until(exchange.answered)) {
    // Withdraw the request, so that a portal that comes back later does not take a screenshot
    // for nobody. The session waits (briefly) for the message to leave before it closes.
    g_dbus_connection_call(exchange.connection, kPortalName, request_path.c_str(),
                           kRequestInterface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
    ++exchange.outstanding;
    g_dbus_connection_flush(exchange.connection, nullptr, on_flushed, &exchange);
    return std::unexpected(no_answer(limit));
  }
  if (exchange.code != 0) return std::unexpected(describe_response(exchange.code));
  if (exchange.uri.empty()) {
    return std::unexpected(
        std::string("Error: the desktop portal's screenshot answer names no file"));
  }
  return exchange.uri;
}

}  // namespace talvora::capture
