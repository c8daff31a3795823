// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::updater {

struct SemVer {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // ignored by comparisons

  // Strict reading: no leading "v", no leading zeros, no empty identifiers.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: numeric fields, then a release above its pre-releases, then identifier by
// identifier (numeric ones numerically and below alphanumeric ones). Build metadata is ignored.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace talvora::updater
