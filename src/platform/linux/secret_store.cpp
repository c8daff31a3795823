/*
 * Stores, reads and deletes one password per account in the desktop's Secret Service through
 * libsecret's synchronous calls. Each public operation builds one Call whose cancellable is passed
 * to every D-Bus step, and whose watchdog thread cancels them all once the single timeout for the
 * whole operation runs out. Each step connects first, then finds the account's items or the
 * default keyring, unlocking locked ones through the service's prompt before acting. All failures
 * are auth errors, and a timeout is reported as such whatever error the cancelled call gave.
 */
#include "platform/secret_store.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/build_config.hpp"
#include "platform/os_services.hpp"

namespace talvora::platform {
namespace {

// These deleters release each GLib object, error, string, string vector, table, secret value and
// variant on every early return.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Items carry our own schema name besides service and account, and only items with all three
// are read: an entry another program wrote with the same two attributes is never taken for ours.
const SecretSchema* token_schema() {
  // Static, so the pointer handed to libsecret stays valid for the whole process; the nullptr
  // entry ends the attribute list.
  static const SecretSchema schema = {
      build::kAppIdentifier,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Cancels a GCancellable when the time is up, unless it is destroyed first.
class Watchdog {
 public:
  // Takes its own reference on the cancellable, so cancelling after the timeout never touches a
  // freed object.
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))),
        thread_([this, timeout](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate never holds, so the wait returns false both on timeout and on a stop
          // request; the stop check then tells them apart, and only a timeout cancels.
          if (!wake_.wait_for(lock, stop, timeout, [] { return false; }) &&
              !stop.stop_requested()) {
            fired_ = true;
            g_cancellable_cancel(cancellable_.get());
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Read by the caller after its call returns, while the watchdog thread may set it, hence the
  // atomic.
  bool fired() const { return fired_; }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: stopped and joined before the members above go away
};

// One bounded keyring operation: its cancellable, its watchdog and the error texts.
class Call {
 public:
  // cancellable_ is declared before watchdog_, so it already exists when the watchdog takes its
  // reference. The one timeout spans every step made with this Call, not each step alone.
  explicit Call(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()),
        timeout_(timeout),
        watchdog_(cancellable_.get(), timeout) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

  // A fired watchdog overrides the error text, with the timeout rounded up to whole seconds: 30000
  // ms gives "30 s", 1500 ms gives "2 s".
  AppError error(std::string_view what, const GError* error) const {
    if (watchdog_.fired()) {
      return AppError::auth(
          "the keyring did not answer within " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout_).count()) + " s");
    }
    if (error == nullptr) return AppError::auth(std::string(what));
    return AppError::auth(std::string(what) + ": " + error->message);
  }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::chrono::milliseconds timeout_;
  Watchdog watchdog_;
};

AppError locked_error() { return AppError::auth("the keyring is locked"); }

Result<GObjectPtr<SecretService>> connect(const Call& call) {
  // GLib would autolaunch a session bus (and leave its daemons behind) when none is running.
  if (!session_bus_reachable()) {
    return fail(AppError::auth("Secret Service unavailable: no D-Bus session bus"));
  }
  GError* raw = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return fail(call.error("Secret Service unavailable", error.get()));
  return GObjectPtr<SecretService>(service);
}

// The table has no destroy functions and stores the strings' own buffers, so both strings must
// outlive every use of the table.
HashTablePtr attributes_for(const std::string& service, const std::string& account) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

// Accepts a null array and answers an empty vector.
std::vector<std::string> to_vector(gchar** paths) {
  std::vector<std::string> out;
  for (gchar** p = paths; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// The object path of the default collection and whether it is locked, read from the service
// each time (cached proxy properties can be stale). Nothing when there is no default collection.
Result<std::optional<std::pair<std::string, bool>>> default_collection(const Call& call,
                                                                       SecretService* service) {
  GError* raw = nullptr;
  GCharPtr path(
      secret_service_read_alias_dbus_path_sync(service, "default", call.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error) return fail(call.error("cannot read the default keyring", error.get()));
  // A path of "/" means no collection holds the alias, which counts as no default collection.
  if (!path || std::string_view(path.get()) == "/") return std::nullopt;

  GDBusProxy* proxy = G_DBUS_PROXY(service);
  // The Locked property is read with a direct Properties.Get call, not from the proxy; the -1
  // timeout means the default D-Bus timeout, and the cancellable still bounds it.
  VariantPtr reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.get(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(), &raw));
  error.reset(raw);
  if (!reply) return fail(call.error("cannot read the keyring's lock state", error.get()));
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr value(boxed);
  // A reply that is not a boolean counts as unlocked.
  const bool locked = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(value.get());
  return std::make_pair(std::string(path.get()), locked);
}

// Asks the service to unlock the objects (this may show its prompt). True when it did.
Result<bool> unlock(const Call& call, SecretService* service,
                    const std::vector<std::string>& paths) {
  std::vector<const gchar*> raw_paths;
  for (const auto& p : paths) raw_paths.push_back(p.c_str());
  raw_paths.push_back(nullptr);
  GError* raw = nullptr;
  gchar** unlocked_raw = nullptr;
  const gint count = secret_service_unlock_dbus_paths_sync(service, raw_paths.data(),
                                                           call.cancellable(), &unlocked_raw, &raw);
  StrvPtr unlocked(unlocked_raw);
  ErrorPtr error(raw);
  if (error)
    return fail(call.error("the keyring is locked and could not be unlocked", error.get()));
  // True only when at least as many objects came back unlocked as were asked for; a partial unlock
  // is false.
  return count >= static_cast<gint>(paths.size());
}

// The unlocked items for the account. Locked matches, or a locked default keyring that may hide
// them, are unlocked first; whatever stays locked is an error, never an empty answer.
Result<std::vector<std::string>> find_items(const Call& call, SecretService* service,
                                            GHashTable* attributes) {
  // The first pass searches and unlocks what is locked, and the second searches again; anything
  // still locked on the second pass is an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    GError* raw = nullptr;
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    const gboolean ok = secret_service_search_for_dbus_paths_sync(
        service, token_schema(), attributes, call.cancellable(), &unlocked_raw, &locked_raw, &raw);
    StrvPtr unlocked_paths(unlocked_raw);
    StrvPtr locked_paths(locked_raw);
    ErrorPtr error(raw);
    if (!ok) return fail(call.error("keyring search failed", error.get()));

    auto unlocked = to_vector(unlocked_paths.get());
    auto to_unlock = to_vector(locked_paths.get());
    // No match at all may mean the items sit in a locked default keyring that hides them, so that
    // keyring is unlocked and the search repeated.
    if (to_unlock.empty() && unlocked.empty()) {
      auto collection = default_collection(call, service);
      if (!collection) return fail(collection.error());
      // With no default keyring, or an unlocked one, nothing is left to unlock and the empty list
      // is the answer.
      if (*collection && (*collection)->second) to_unlock.push_back((*collection)->first);
    }
    if (to_unlock.empty()) return unlocked;
    if (attempt == 1) return fail(locked_error());

    auto done = unlock(call, service, to_unlock);
    if (!done) return fail(done.error());
    if (!*done) return fail(locked_error());
  }
  return fail(locked_error());
}

struct AccountItems {
  GObjectPtr<SecretService> service;
  std::vector<std::string> paths;
};

// Connects to the Secret Service and finds the account's unlocked items.
Result<AccountItems> account_items(const Call& call, const std::string& store_service,
                                   std::string_view account) {
  auto service = connect(call);
  if (!service) return fail(service.error());
  const std::string account_name(account);  // the attribute table borrows this text
  HashTablePtr attributes = attributes_for(store_service, account_name);
  auto items = find_items(call, service->get(), attributes.get());
  if (!items) return fail(items.error());
  return AccountItems{std::move(*service), std::move(*items)};
}

}  // namespace

SecretStore::SecretStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

// The item goes into the default collection, so a locked one is unlocked first; a refused or
// partial unlock is the locked error.
Result<void> SecretStore::set_password(std::string_view account, std::string_view password) const {
  Call call(timeout_);
  auto service = connect(call);
  if (!service) return fail(service.error());

  auto collection = default_collection(call, service->get());
  if (!collection) return fail(collection.error());
  if (*collection && (*collection)->second) {
    auto done = unlock(call, service->get(), {(*collection)->first});
    if (!done) return fail(done.error());
    if (!*done) return fail(locked_error());
  }

  const std::string account_name(account);
  HashTablePtr attributes = attributes_for(service_, account_name);
  // The length is passed explicitly, so the password text need not end in NUL.
  SecretValuePtr value(
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  const std::string label = std::string(build::kProductName) + " " + account_name;
  GError* raw = nullptr;
  // An existing item with the same schema and attributes in the collection is updated rather than
  // duplicated.
  const gboolean ok = secret_service_store_sync(service->get(), token_schema(), attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                value.get(), call.cancellable(), &raw);
  ErrorPtr error(raw);
  if (!ok) return fail(call.error("cannot store the secret", error.get()));
  return {};
}

Result<std::optional<std::string>> SecretStore::get_password(std::string_view account) const {
  Call call(timeout_);
  auto found = account_items(call, service_, account);
  if (!found) return fail(found.error());
  // No matching item is an empty answer, not an error.
  if (found->paths.empty()) return std::nullopt;

  GError* raw = nullptr;
  // When several items match, only the first path the search returned is read.
  SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(
      found->service.get(), found->paths.front().c_str(), call.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!value) return fail(call.error("cannot read the secret", error.get()));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The secret is copied with its length, so embedded NUL bytes survive.
  return std::string(bytes, length);
}

// Deletes every matching item, stopping at the first failure with the later items left in place.
Result<bool> SecretStore::delete_password(std::string_view account) const {
  Call call(timeout_);
  auto found = account_items(call, service_, account);
  if (!found) return fail(found.error());
  for (const auto& path : found->paths) {
    GError* raw = nullptr;
    const gboolean ok = secret_service_delete_item_dbus_path_sync(
        found->service.get(), path.c_str(), call.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!ok) return fail(call.error("cannot delete the secret", error.get()));
  }
  // True when at least one item was deleted; no match answers false without an error.
  return !found->paths.empty();
}

}  // namespace talvora::platform
