// The update manifest published at the update endpoint:
//   {"version": "2.3.0", "notes": "...", "pub_date": "2026-12-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/semver.hpp"

namespace talvora::updater {

// The platform key of this build's packages.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Manifest {
  SemVer version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // the minisign signature file's text (decoded from base64)
};

// Strict reading: a member present twice, a member of the wrong type, a version that is not a
// semantic version or a missing entry for `platform` fails with a sentence the user can read.
std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    std::string_view platform = kPlatform);

}  // namespace talvora::updater
