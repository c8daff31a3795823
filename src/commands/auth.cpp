// Credentials in the desktop keyring, and the sign-in callback kept from the launch.
#include <mutex>
#include <string>

#include "base/build_config.hpp"
#include "base/invoke_args.hpp"
#include "base/log.hpp"
#include "commands/command_table.hpp"
#include "core/blocking.hpp"
#include "platform/secret_store.hpp"

namespace talvora::commands {
namespace {

constexpr const char* kAccessAccount = "access_token";
constexpr const char* kRefreshAccount = "refresh_token";
// The older single-item form; only ever deleted.
constexpr const char* kLegacyAccount = "auth_tokens";

platform::SecretStore keyring() { return platform::SecretStore(build::kAppIdentifier); }

// The two items of the token pair are written, read and deleted as one critical section, so
// two saves at once cannot leave the access token of one pair with the refresh token of the
// other, and a read never sees half a save.
std::mutex& pair_lock() {
  static std::mutex lock;
  return lock;
}

CommandResult save_pair(const std::string& access, const std::string& refresh) {
  const auto store = keyring();
  std::lock_guard lock(pair_lock());
  // A failure after the first item leaves that item written; the pair then reads as missing.
  if (auto saved = store.set_password(kAccessAccount, access); !saved) return fail(saved.error());
  if (auto saved = store.set_password(kRefreshAccount, refresh); !saved) {
    return fail(saved.error());
  }
  logs::out("[auth] tokens saved to keyring");
  return Json(nullptr);
}

CommandResult read_pair() {
  const auto store = keyring();
  std::lock_guard lock(pair_lock());
  auto access = store.get_password(kAccessAccount);
  if (!access) return fail(access.error());
  if (!*access) return Json(nullptr);
  auto refresh = store.get_password(kRefreshAccount);
  if (!refresh) return fail(refresh.error());
  if (!*refresh) return Json(nullptr);
  logs::out("[auth] tokens retrieved from keyring");
  return Json{{"access_token", std::move(**access)}, {"refresh_token", std::move(**refresh)}};
}

CommandResult clear_pair() {
  const auto store = keyring();
  std::lock_guard lock(pair_lock());
  if (auto deleted = store.delete_password(kAccessAccount); !deleted) {
    return fail(deleted.error());
  }
  if (auto deleted = store.delete_password(kRefreshAccount); !deleted) {
    return fail(deleted.error());
  }
  (void)store.delete_password(kLegacyAccount);
  return Json(nullptr);
}

boost::asio::awaitable<CommandResult> save_auth_tokens(AppHandle app, Json args) {
  auto access = talvora::string_arg(args, "save_auth_tokens", "accessToken");
  if (!access) co_return fail(AppError::other(access.error()));
  auto refresh = talvora::string_arg(args, "save_auth_tokens", "refreshToken");
  if (!refresh) co_return fail(AppError::other(refresh.error()));
  // Bound to a local first: a capturing lambda made inside a co_await is freed twice (g++ 12).
  auto save = [a = std::move(*access), r = std::move(*refresh)] { return save_pair(a, r); };
  co_return co_await run_blocking(app, std::move(save));
}

boost::asio::awaitable<CommandResult> get_auth_tokens(AppHandle app, Json) {
  co_return co_await run_blocking(app, read_pair);
}

boost::asio::awaitable<CommandResult> clear_auth_tokens(AppHandle app, Json) {
  co_return co_await run_blocking(app, clear_pair);
}

boost::asio::awaitable<CommandResult> take_pending_deep_link(AppHandle app, Json) {
  auto url = app.state->pending_deep_link.take();
  if (!url) co_return Json(nullptr);
  co_return Json(std::move(*url));
}

}  // namespace

void register_auth_commands(CommandTable& table) {
  table.add("save_auth_tokens", &save_auth_tokens);
  table.add("get_auth_tokens", &get_auth_tokens);
  table.add("clear_auth_tokens", &clear_auth_tokens);
  table.add("take_pending_deep_link", &take_pending_deep_link);
}

}  // namespace talvora::commands
