// Credentials in the desktop keyring, and the sign-in callback kept from the launch.
#include <cstdio>
#include <string>

#include "app/build_config.hpp"
#include "commands/command_table.hpp"
#include "platform/secret_store.hpp"

namespace talvora::commands {
namespace {

constexpr const char* kAccessAccount = "access_token";
constexpr const char* kRefreshAccount = "refresh_token";
// The older single-item form; only ever deleted.
constexpr const char* kLegacyAccount = "auth_tokens";

void print_line(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

platform::SecretStore keyring() { return platform::SecretStore(build::kAppIdentifier); }

boost::asio::awaitable<CommandResult> save_auth_tokens(AppHandle, Json args) {
  auto access = string_arg(args, "save_auth_tokens", "accessToken");
  if (!access) co_return fail(access.error());
  auto refresh = string_arg(args, "save_auth_tokens", "refreshToken");
  if (!refresh) co_return fail(refresh.error());

  const auto store = keyring();
  // A failure after the first item leaves that item written; the pair then reads as missing.
  if (auto saved = store.set_password(kAccessAccount, *access); !saved) {
    co_return fail(saved.error());
  }
  if (auto saved = store.set_password(kRefreshAccount, *refresh); !saved) {
    co_return fail(saved.error());
  }
  print_line("[auth] tokens saved to keyring");
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> get_auth_tokens(AppHandle, Json) {
  const auto store = keyring();
  auto access = store.get_password(kAccessAccount);
  if (!access) co_return fail(access.error());
  if (!*access) co_return Json(nullptr);
  auto refresh = store.get_password(kRefreshAccount);
  if (!refresh) co_return fail(refresh.error());
  if (!*refresh) co_return Json(nullptr);
  print_line("[auth] tokens retrieved from keyring");
  co_return Json{{"access_token", std::move(**access)}, {"refresh_token", std::move(**refresh)}};
}

boost::asio::awaitable<CommandResult> clear_auth_tokens(AppHandle, Json) {
  const auto store = keyring();
  if (auto deleted = store.delete_password(kAccessAccount); !deleted) {
    co_return fail(deleted.error());
  }
  if (auto deleted = store.delete_password(kRefreshAccount); !deleted) {
    co_return fail(deleted.error());
  }
  (void)store.delete_password(kLegacyAccount);
  co_return Json(nullptr);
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
