// Parsing of single configuration values. Each returns a short reason on failure; the caller
// puts the key's name in front.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace talvora::server::config {

std::string_view trim(std::string_view text);
// Comma-separated items, trimmed; empty items dropped.
std::vector<std::string> split_list(std::string_view text);
std::string join_list(const std::vector<std::string>& items);

std::expected<std::int64_t, std::string> parse_number(std::string_view text, std::int64_t min,
                                                      std::int64_t max);
// true/false, yes/no, on/off, 1/0 (any case).
std::expected<bool, std::string> parse_bool(std::string_view text);
// "host:port" or "[v6 address]:port".
std::expected<HostPort, std::string> parse_host_port(std::string_view text);
// A comma list of host:port, at least one.
std::expected<std::vector<HostPort>, std::string> parse_host_ports(std::string_view text);
std::string show_host_ports(const std::vector<HostPort>& addresses);
// sqlite:<path> or a PostgreSQL URI; the reason never repeats the text (it may hold a password).
std::expected<std::string, std::string> parse_database(std::string_view text);
// At least 32 bytes; the reason never repeats the text.
std::expected<std::string, std::string> parse_jwt_secret(std::string_view text);
// An http:// or https:// URL with a host; the trailing '/' removed.
std::expected<std::string, std::string> parse_public_url(std::string_view text);

// A database location with any password replaced by "***".
std::string redact_database(std::string_view location);

}  // namespace talvora::server::config
