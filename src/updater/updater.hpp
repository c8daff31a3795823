// The self-update: reads the manifest at the update endpoint, compares its version with the
// running one, downloads the package, verifies its minisign signature against the configured
// public key and only then hands it to the installation. Every doubt is an error sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "updater/installation.hpp"
#include "updater/manifest.hpp"

namespace talvora::updater {

// Time limits of the manifest's and the package's download as a whole (a download that stalls
// below 1 byte/s for 30 s is given up sooner).
inline constexpr std::chrono::seconds kManifestTimeLimit{60};
inline constexpr std::chrono::minutes kPackageTimeLimit{10};

struct UpdaterSettings {
  std::string endpoint;    // https URL of the manifest
  std::string public_key;  // base64 of the minisign public key file; empty: no updates
  std::string current_version;
  // Development settings: a loopback endpoint is accepted and extra_ca_file trusted.
  bool dev_settings = false;
  std::optional<std::string> extra_ca_file;
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  std::chrono::milliseconds manifest_time_limit = kManifestTimeLimit;
  std::chrono::milliseconds package_time_limit = kPackageTimeLimit;
  // The installation of the running executable, looked up for every install.
  std::function<std::unique_ptr<Installation>()> installation;
};

// The build's settings (TALVORA_DEV_UPDATE_ENDPOINT, TALVORA_DEV_UPDATE_PUBKEY and
// TALVORA_DEV_CA_FILE replace them where development settings are on).
UpdaterSettings default_updater_settings();

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // The offer when the manifest names a version above the running one; nothing otherwise.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;
  // Installs the manifest's version (read again) when it is above the running one and its
  // package verifies; the running version stays in place on any failure.
  std::expected<UpdateOffer, std::string> download_and_install() const;

 private:
  struct Checked {
    Manifest manifest;
    SemVer current;
  };
  std::expected<Checked, std::string> read_manifest() const;

  UpdaterSettings settings_;
};

// The value of the "version:" field of a trusted comment ("timestamp:... file:... version:2.3.0").
std::optional<std::string> trusted_comment_version(std::string_view comment);

}  // namespace talvora::updater
