// E-mail addresses as account names: one spelling per address, and a check that an address is
// plausible (not that it exists: only a message sent to it shows that).
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::auth {

inline constexpr std::size_t max_email_bytes = 254;

// Leading and trailing white space removed, ASCII letters lower-cased (other bytes kept).
std::string normalize_email(std::string_view address);

// Whether a normalised address is plausible: valid UTF-8 of at most 254 bytes, exactly one "@"
// with a non-empty part on each side, no white space or control characters, a domain that neither
// starts nor ends with a dot nor holds two in a row.
bool is_plausible_email(std::string_view address);

// The normalised address, or bad_request("invalid e-mail address").
Result<std::string> checked_email(std::string_view address);

}  // namespace talvora::server::auth
