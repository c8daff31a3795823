// The portal's request protocol, as for the Screenshot interface: each method takes a
// handle_token that fixes the path of the Request object answering it; the Response signal is
// subscribed before the call, and the returned handle followed should it differ. CreateSession,
// SelectSources and Start answer that way; OpenPipeWireRemote answers directly, with a file
// descriptor in the message.
//
// Everything runs on the calling thread: its own connection to the session bus, its own main
// context pushed as the thread's default, one deadline over all steps. While the PipeWire frame
// is read the context is not iterated; signals wait in its queue until the session closes.
#include "linux/portal_screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "linux/pipewire_frame.hpp"
#include "linux/screencast_token.hpp"
#include "log_line.hpp"

namespace talvora::capture {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// A monitor streams its first frame at once; a node silent for this long is not going to.
constexpr std::chrono::milliseconds kFirstFrameLimit{10'000};

constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kPersistUntilRevoked = 2;

std::string message_of(const GError* error) { return error != nullptr ? error->message : "?"; }

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "talvora_cast" + std::to_string(++counter);
}

// What the asynchronous steps report; callbacks run only inside our iterations of the context.
struct Pending {
  bool finished = false;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->source = source;
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
  pending->finished = true;
}

struct Response {
  bool answered = false;
  guint32 code = 2;
  GVariant* results = nullptr;  // a{sv}, owned
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  if (response->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
  response->answered = true;
}

gboolean on_expired(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The connection, context and deadline of one screenshot; gives everything back on every path,
// closing the portal session (when one was opened) first.
class PortalLink {
 public:
  explicit PortalLink(Clock::time_point deadline)
      : deadline_(deadline), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PortalLink() {
    if (connection_ != nullptr) {
      if (!session_.empty()) {
        call_and_forget(session_.c_str(), "org.freedesktop.portal.Session", "Close");
      }
      // Our messages leave before the connection closes: a short, separate bound.
      Pending flushed;
      g_dbus_connection_flush(connection_, cancellable_, on_finished, &flushed);
      wait(flushed, Clock::now() + std::chrono::seconds(2));
      if (flushed.result != nullptr) g_object_unref(flushed.result);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_cancellable_cancel(cancellable_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  PortalLink(const PortalLink&) = delete;
  PortalLink& operator=(const PortalLink&) = delete;

  Clock::time_point deadline() const { return deadline_; }
  void set_session(std::string handle) { session_ = std::move(handle); }
  const std::string& session() const { return session_; }

  std::optional<ScreenCastFailure> connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      std::string line =
          "Error: no D-Bus session bus for the ScreenCast portal: " + message_of(error);
      g_error_free(error);
      return line;
    }
    Pending pending;
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, on_finished, &pending);
    g_free(address);
    if (!wait(pending, deadline_)) return no_answer("connecting to the session bus");
    connection_ = g_dbus_connection_new_for_address_finish(pending.result, &error);
    g_object_unref(pending.result);
    if (connection_ == nullptr) {
      std::string line =
          "Error: cannot connect to the D-Bus session bus for the ScreenCast portal: " +
          message_of(error);
      g_error_free(error);
      return line;
    }
    return std::nullopt;
  }

  // A method call answered directly. `fds` receives the descriptors that came with the reply.
  std::expected<GVariant*, ScreenCastFailure> call(const char* path, const char* interface,
                                                   const char* method, GVariant* parameters,
                                                   const GVariantType* reply_type,
                                                   GUnixFDList** fds = nullptr) {
    Pending pending;
    g_dbus_connection_call_with_unix_fd_list(
        connection_, kPortalName, path, interface, method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NONE, milliseconds_left(), nullptr, cancellable_, on_finished, &pending);
    if (!wait(pending, deadline_)) return std::unexpected(no_answer(method));
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_with_unix_fd_list_finish(connection_, fds, pending.result, &error);
    g_object_unref(pending.result);
    if (reply == nullptr) {
      std::string line =
          std::string("Error: the ScreenCast portal's ") + method + " failed: " + message_of(error);
      g_error_free(error);
      return std::unexpected(line);
    }
    return reply;
  }

  // A method call answered through a Request object. `arguments` come before the options, which
  // get the handle_token. The Response's results on code 0. Code 1 (the user cancelled) is a
  // refusal; code 2 ("ended otherwise") is one where `ended_is_refusal`.
  std::expected<GVariant*, ScreenCastFailure> request(const char* method, GVariant* arguments,
                                                      GVariantBuilder* options,
                                                      bool ended_is_refusal = true) {
    const std::string token = next_token();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariantBuilder parameters;
    g_variant_builder_init(&parameters, G_VARIANT_TYPE_TUPLE);
    if (arguments != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, arguments);
      while (GVariant* argument = g_variant_iter_next_value(&iter)) {
        g_variant_builder_add_value(&parameters, argument);
        g_variant_unref(argument);
      }
      g_variant_unref(g_variant_ref_sink(arguments));
    }
    g_variant_builder_add_value(&parameters, g_variant_builder_end(options));

    Response response;
    std::string path = std::string(kPortalPath) + "/request/" + sender_element() + "/" + token;
    guint subscription = subscribe(path, response);
    auto reply = call(kPortalPath, kScreenCast, method, g_variant_builder_end(&parameters),
                      G_VARIANT_TYPE("(o)"));
    if (reply) {
      const gchar* handle = nullptr;
      g_variant_get(*reply, "(&o)", &handle);
      if (std::string_view(handle) != path && !response.answered) {
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        path = handle;
        subscription = subscribe(path, response);
      }
      g_variant_unref(*reply);
      bool expired = false;
      GSource* timer = deadline_source(expired);
      while (!response.answered && !expired) g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (!reply) {
      if (response.results != nullptr) g_variant_unref(response.results);
      return std::unexpected(reply.error());
    }
    if (!response.answered) {
      // Withdraw the request: a dialog left open must not share the screen with nobody.
      call_and_forget(path.c_str(), kRequestInterface, "Close");
      return std::unexpected(no_answer(method));
    }
    if (response.code == 0) return response.results;
    g_variant_unref(response.results);
    if (response.code == 1 || (response.code == 2 && ended_is_refusal)) {
      return std::unexpected(ScreenCastFailure{
          std::string("Error: screenshot refused: the desktop's screen-sharing request ended "
                      "without a screen (") +
              (response.code == 1 ? "cancelled or denied by the user" : "denied or cancelled") +
              ", at " + method + ")",
          true});
    }
    return std::unexpected("Error: the ScreenCast portal answered " + std::string(method) +
                           " with code " + std::to_string(response.code));
  }

 private:
  std::string sender_element() const {
    std::string name = g_dbus_connection_get_unique_name(connection_);
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  }

  guint subscribe(const std::string& path, Response& response) {
    // No sender: the portal answers from its unique name; the path is ours alone.
    return g_dbus_connection_signal_subscribe(connection_, nullptr, kRequestInterface, "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &response, nullptr);
  }

  void call_and_forget(const char* path, const char* interface, const char* method) {
    g_dbus_connection_call(connection_, kPortalName, path, interface, method, nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  int milliseconds_left() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return int(std::clamp<std::int64_t>(left, 1, G_MAXINT));
  }

  GSource* deadline_source(bool& expired) {
    GSource* timer = g_timeout_source_new(guint(milliseconds_left()));
    g_source_set_callback(timer, on_expired, &expired, nullptr);
    g_source_attach(timer, context_);
    return timer;
  }

  // Runs the context until `pending` finished; false when `until` passed first (the operation is
  // then cancelled and its callback awaited, so that nothing refers to `pending` afterwards).
  bool wait(Pending& pending, Clock::time_point until) {
    bool expired = Clock::now() >= until;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    GSource* timer = g_timeout_source_new(guint(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(timer, on_expired, &expired, nullptr);
    g_source_attach(timer, context_);
    while (!pending.finished && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (pending.finished) return true;
    // Cancelled operations complete promptly; their callbacks must still run.
    GCancellable* cancellable = cancellable_;
    g_cancellable_cancel(cancellable);
    while (!pending.finished) g_main_context_iteration(context_, TRUE);
    g_object_unref(pending.result);
    pending.result = nullptr;
    cancellable_ = g_cancellable_new();
    g_object_unref(cancellable);
    return false;
  }

  static ScreenCastFailure no_answer(const char* step) {
    return std::string("Error: the ScreenCast portal did not answer in time (") + step + ")";
  }

  Clock::time_point deadline_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GDBusConnection* connection_ = nullptr;
  std::string session_;
};

struct Offer {
  guint32 version = 0;
  guint32 source_types = 0;
  guint32 cursor_modes = 0;
};

// The interface's properties; a portal without ScreenCast fails here.
std::expected<Offer, ScreenCastFailure> read_offer(PortalLink& link) {
  auto reply = link.call(kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kScreenCast), G_VARIANT_TYPE("(a{sv})"));
  if (!reply) return std::unexpected(reply.error());
  GVariant* properties = g_variant_get_child_value(*reply, 0);
  Offer offer;
  g_variant_lookup(properties, "version", "u", &offer.version);
  g_variant_lookup(properties, "AvailableSourceTypes", "u", &offer.source_types);
  g_variant_lookup(properties, "AvailableCursorModes", "u", &offer.cursor_modes);
  g_variant_unref(properties);
  g_variant_unref(*reply);
  if (offer.version == 0 || (offer.source_types & kSourceMonitor) == 0) {
    return std::unexpected(
        ScreenCastFailure("Error: the desktop portal offers no ScreenCast of monitors (version " +
                          std::to_string(offer.version) + ", source types " +
                          std::to_string(offer.source_types) + ")"));
  }
  return offer;
}

std::expected<void, ScreenCastFailure> select_sources(PortalLink& link, const Offer& offer,
                                                      const std::optional<std::string>& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if ((offer.cursor_modes & kCursorHidden) != 0) {
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
  }
  if (offer.version >= 4) {
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (token) {
      g_variant_builder_add(&options, "{sv}", "restore_token",
                            g_variant_new_string(token->c_str()));
    }
  }
  auto results =
      link.request("SelectSources", g_variant_new("(o)", link.session().c_str()), &options);
  if (!results) return std::unexpected(results.error());
  g_variant_unref(*results);
  return {};
}

}  // namespace

std::expected<void, ScreenCastFailure> capture_through_screencast(DecodedImage& image,
                                                                  std::chrono::milliseconds limit) {
  PortalLink link(Clock::now() + limit);
  if (auto failure = link.connect()) return std::unexpected(*failure);
  const auto offer = read_offer(link);
  if (!offer) return std::unexpected(offer.error());

  GVariantBuilder options;
  const std::string session_token = next_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(session_token.c_str()));
  auto created = link.request("CreateSession", nullptr, &options);
  if (!created) return std::unexpected(created.error());
  const gchar* session = nullptr;
  if (!g_variant_lookup(*created, "session_handle", "&s", &session) &&
      !g_variant_lookup(*created, "session_handle", "&o", &session)) {
    g_variant_unref(*created);
    return std::unexpected(
        ScreenCastFailure("Error: the ScreenCast portal's session has no handle"));
  }
  const bool valid = g_variant_is_object_path(session);
  if (valid) link.set_session(session);
  g_variant_unref(*created);
  if (!valid)
    return std::unexpected(
        ScreenCastFailure("Error: the ScreenCast portal's session handle is invalid"));

  // A stored grant that the portal rejects outright is forgotten, and the user asked again.
  std::optional<std::string> token = offer->version >= 4 ? load_restore_token() : std::nullopt;
  auto selected = select_sources(link, *offer, token);
  if (!selected && token && !selected.error().refused) {
    log_line(selected.error().line + " (with the stored screen-sharing token: asking without it)");
    drop_restore_token();
    selected = select_sources(link, *offer, std::nullopt);
  }
  if (!selected) return std::unexpected(selected.error());

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Backends also end a Start they cannot carry out with code 2 (xdg-desktop-portal-wlr when the
  // compositor offers no format it can stream); a user's no there comes as code 1 (the chooser
  // cancelled). So code 2 here leaves the Screenshot interface to try, which asks for itself.
  auto started =
      link.request("Start", g_variant_new("(os)", link.session().c_str(), ""), &options, false);
  if (!started) return std::unexpected(started.error());
  std::optional<guint32> node;
  if (GVariant* streams =
          g_variant_lookup_value(*started, "streams", G_VARIANT_TYPE("a(ua{sv})"))) {
    if (g_variant_n_children(streams) > 0) {
      guint32 id = 0;
      g_variant_get_child(streams, 0, "(u@a{sv})", &id, nullptr);
      node = id;
    }
    g_variant_unref(streams);
  }
  const gchar* new_token = nullptr;
  if (g_variant_lookup(*started, "restore_token", "&s", &new_token)) {
    std::string error;
    if (!store_restore_token(new_token, error)) log_line(error);
  } else if (token) {
    drop_restore_token();  // spent: the portal hands out a new one with each grant it keeps
  }
  g_variant_unref(*started);
  if (!node)
    return std::unexpected(ScreenCastFailure("Error: the ScreenCast portal started no stream"));

  GUnixFDList* fds = nullptr;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto remote = link.call(kPortalPath, kScreenCast, "OpenPipeWireRemote",
                          g_variant_new("(oa{sv})", link.session().c_str(), &options),
                          G_VARIANT_TYPE("(h)"), &fds);
  if (!remote) return std::unexpected(remote.error());
  gint32 index = -1;
  g_variant_get(*remote, "(h)", &index);
  g_variant_unref(*remote);
  GError* error = nullptr;
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) {
    std::string line = "Error: the ScreenCast portal's PipeWire remote came without a descriptor";
    if (error != nullptr) line += ": " + message_of(error);
    g_clear_error(&error);
    return std::unexpected(line);
  }

  const auto frame_deadline = std::min(link.deadline(), Clock::now() + kFirstFrameLimit);
  std::string line;
  if (!take_pipewire_frame(fd, *node, frame_deadline, image, line)) {
    return std::unexpected(line);
  }
  return {};
}

}  // namespace talvora::capture
