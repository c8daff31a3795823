// HTTPS downloads for the updater (libcurl): the manifest into memory, the package into a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::updater {

struct FetchOptions {
  // Development settings only: a loopback host is accepted and `extra_ca_file` is trusted.
  bool allow_loopback = false;
  std::optional<std::string> extra_ca_file;
  std::uint64_t max_bytes = 1 << 20;
  // The whole transfer, connection included, besides the stall rule (below 1 byte/s for 30 s).
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

// An update URL must be https, and may name a loopback host only when `allow_loopback` is set.
std::expected<void, std::string> check_update_url(std::string_view url, bool allow_loopback);

// GET `url` (redirects are followed, https only). Errors are sentences for the user.
std::expected<std::string, std::string> fetch_text(const std::string& url,
                                                   const FetchOptions& options);
std::expected<void, std::string> fetch_file(const std::string& url,
                                            const std::filesystem::path& destination,
                                            const FetchOptions& options);

}  // namespace talvora::updater
