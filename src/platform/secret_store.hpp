// Generic passwords in the desktop's Secret Service (GNOME Keyring, KWallet), one item per
// service and account. Calls block the calling thread (never the main thread) and are bounded:
// a keyring that does not answer, or an unlock prompt nobody answers, ends the call with an
// error once the timeout has passed. Failures are Auth errors; secret values are never logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace talvora::platform {

class SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  explicit SecretStore(std::string service, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Creates the item or replaces its password.
  Result<void> set_password(std::string_view account, std::string_view password) const;
  // The password, or nothing when no item exists. A locked keyring is unlocked first (which may
  // prompt); one that stays locked is an error, never "missing".
  Result<std::optional<std::string>> get_password(std::string_view account) const;
  // Deletes every matching item; answers false when there was none.
  Result<bool> delete_password(std::string_view account) const;

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace talvora::platform
