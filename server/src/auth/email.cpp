/*
 * Normalizes and checks e-mail addresses. normalize_email trims ASCII blanks and lower-cases ASCII
 * letters only. is_plausible_email applies a loose shape check: no controls or spaces, a single
 * '@' with text on both sides, and no dot at either end of the domain or doubled within it.
 * checked_email runs the check on the normalized form and returns that form.
 */
#include "auth/email.hpp"

#include <algorithm>

#include "base/utf8_lossy.hpp"

namespace talvora::server::auth {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_control_or_space(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes 0x00–0x20 and DEL; bytes 0x80 and above pass, so non-ASCII text is left to the UTF-8
  // test at the end.
  return byte <= 0x20 || byte == 0x7f;
}

}  // namespace

std::string normalize_email(std::string_view address) {
  while (!address.empty() && is_blank(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_blank(address.back())) address.remove_suffix(1);
  std::string out(address);
  for (char& c : out) {
    // Only A–Z change; multi-byte UTF-8 sequences pass through byte for byte.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_plausible_email(std::string_view address) {
  if (address.empty() || address.size() > max_email_bytes) return false;
  if (std::ranges::any_of(address, is_control_or_space)) return false;
  const auto at = address.find('@');
  // Exactly one '@': "a@b@c" is refused.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const auto local = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  if (local.empty() || domain.empty() || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos) {
    return false;
  }
  // Passes only when utf8_lossy leaves the address unchanged.
  return utf8_lossy(address) == address;
}

Result<std::string> checked_email(std::string_view address) {
  std::string normalized = normalize_email(address);
  if (!is_plausible_email(normalized)) return fail(Error::bad_request("invalid e-mail address"));
  return normalized;
}

}  // namespace talvora::server::auth
