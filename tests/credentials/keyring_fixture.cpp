/*
 * Runs a private D-Bus session bus and a gnome-keyring secrets daemon so credential tests never
 * touch the user's real session. PrivateSessionBus builds a home folder with runtime, data, config
 * and cache subfolders and points the environment at them. It then starts dbus-daemon with a
 * generated configuration and waits for the bus socket to appear. PrivateKeyring starts on an
 * existing bus, unlocks with a fixed password read from stdin, and counts as ready once it owns
 * the secrets bus name. PrivateKeyring keeps a reference to its bus, so the bus must outlive it.
 * Both destructors drop libsecret's shared service before stopping their daemon.
 */
#include "keyring_fixture.hpp"

#include "support/eventually.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace talvora::test {
namespace {

// Once this well-known name has an owner, the keyring daemon is ready to serve secrets.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// No service directories: nothing is started on demand, only what the test starts itself.
std::string bus_config(const std::string& address) {
  // Any client may send, eavesdrop and own any name, so the keyring daemon can claim the secrets
  // name. EXTERNAL authentication checks the connecting process's Unix credentials.
  return R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" +
         address + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// A failed test shows what the bus and the keyring said: their logs go with the folder.
void print_logs_if_failed(const std::filesystem::path& home) {
  // Only a failure in the current test prints the logs. A log file that was never created is
  // skipped.
  if (!::testing::Test::HasFailure()) return;
  for (const char* name : {"dbus.log", "keyring.log"}) {
    std::ifstream in(home / name);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::cerr << "--- " << name << " ---\n" << text.str() << "--- end of " << name << " ---\n";
  }
}

// Deleter for unique_ptr over GObject references such as the one g_bus_get_sync returns.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  const auto& root = dir_.path();
  for (const char* sub : {"runtime", "data", "config", "cache"}) {
    std::filesystem::create_directory(root / sub);
  }
  // The runtime folder, which holds the bus socket, is set to mode 0700.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  // The socket path in this address is the file the wait below polls for.
  const std::string address = "unix:path=" + (root / "runtime" / "bus").string();
  write_file(root / "bus.conf", bus_config(address));
  env_.set("HOME", root.string());
  env_.set("XDG_RUNTIME_DIR", (root / "runtime").string());
  env_.set("XDG_DATA_HOME", (root / "data").string());
  env_.set("XDG_CONFIG_HOME", (root / "config").string());
  env_.set("XDG_CACHE_HOME", (root / "cache").string());
  env_.set("DBUS_SESSION_BUS_ADDRESS", address);
  env_.set("DISPLAY", std::nullopt);  // no bus autolaunching behind the test's back

  // --nofork keeps the daemon a direct child, so ScopedProcess can stop it.
  daemon_ = ScopedProcess::spawn(
      {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (root / "bus.conf").string()},
      {.output_file = (root / "dbus.log").string()});
  if (!eventually([&] { return std::filesystem::exists(root / "runtime" / "bus"); })) {
    throw std::runtime_error("the private session bus did not start");
  }
}

PrivateSessionBus::~PrivateSessionBus() {
  print_logs_if_failed(dir_.path());
  // libsecret's cached service connection is dropped while the bus is still up.
  secret_service_disconnect();
  // The shared connection would otherwise take the test process down when the bus goes away.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  // The daemon stops only after the shared connection has been told not to exit the process when
  // it closes.
  daemon_.stop();
}

// Returns false when there is no connection or the call fails, so a bus that is not ready counts
// as "no owner" and polling continues.
bool PrivateSessionBus::name_has_owner(const std::string& name) const {
  std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

PrivateKeyring::PrivateKeyring(const PrivateSessionBus& bus) : bus_(bus) {
  // Removing stored keyrings means every PrivateKeyring starts with none. With --unlock, the
  // daemon reads the password from stdin to create or unlock its keyring.
  std::filesystem::remove_all(bus.home() / "data" / "keyrings");
  daemon_ = ScopedProcess::spawn(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      {.output_file = (bus.home() / "keyring.log").string(),
       .stdin_text = "test-keyring-password"});
  if (!eventually([&] { return bus_.name_has_owner(kSecretsName); })) {
    throw std::runtime_error("gnome-keyring-daemon did not take its bus name");
  }
}

PrivateKeyring::~PrivateKeyring() {
  // The shared service object belongs to this daemon; the next one gets a fresh object.
  secret_service_disconnect();
  daemon_.stop();
  // Waits for the name to be released, so the next keyring's readiness check cannot succeed
  // because of this old owner.
  eventually([&] { return !bus_.name_has_owner(kSecretsName); });
}

// Looks up the object path behind the "default" alias and locks it. Anything other than exactly
// one locked path throws. The path and the returned list are freed before that check.
void PrivateKeyring::lock_default_collection() const {
  std::unique_ptr<SecretService, Unref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
  if (!service) throw std::runtime_error("no secret service to lock");
  gchar* path =
      secret_service_read_alias_dbus_path_sync(service.get(), "default", nullptr, nullptr);
  if (path == nullptr) throw std::runtime_error("no default collection to lock");
  const gchar* paths[] = {path, nullptr};
  gchar** locked_paths = nullptr;
  const gint locked =
      secret_service_lock_dbus_paths_sync(service.get(), paths, nullptr, &locked_paths, nullptr);
  g_strfreev(locked_paths);
  g_free(path);
  if (locked != 1) throw std::runtime_error("the default collection did not lock");
}

}  // namespace talvora::test
