// The sign-in hand-off: callback URLs of the application's scheme reaching the page at launch,
// while running, and from a second launch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace talvora::deep_link {

// True for texts that begin with "talvora://auth/callback" (exact, case-sensitive).
bool is_auth_callback(std::string_view url);

// A URL as it may appear in a log line: a callback URL loses its query (it carries the tokens).
std::string loggable(std::string_view url);

// Start-up: prints each launch URL and keeps the last callback URL in pending_deep_link.
void store_launch_urls(const AppHandle& app, const std::vector<std::string>& urls);

// Main thread: URLs opened while the application runs (payload: JSON array of URL strings).
void handle_new_urls(const AppHandle& app, const nlohmann::json& payload);

// Main thread: the arguments of a second launch, program path first.
void handle_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace talvora::deep_link
