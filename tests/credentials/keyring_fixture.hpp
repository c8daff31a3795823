// A private D-Bus session bus, and a real GNOME Keyring on it, for tests of the secret store.
// The test's environment (HOME, XDG folders, bus address) is exported before anything starts,
// since the keyring daemon takes its environment from the bus and from its parent.
#pragma once

#include <memory>
#include <string>

#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"

namespace talvora::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  const std::filesystem::path& home() const { return dir_.path(); }
  bool name_has_owner(const std::string& name) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedProcess daemon_;
};

// gnome-keyring-daemon with only its secrets component, its login keyring created and unlocked
// with a test password. Each instance starts from an empty keyring.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const PrivateSessionBus& bus);
  ~PrivateKeyring();

  ScopedProcess& process() { return daemon_; }
  // Locks the default collection, as a screen lock or the user would.
  void lock_default_collection() const;

 private:
  const PrivateSessionBus& bus_;
  ScopedProcess daemon_;
};

}  // namespace talvora::test
