/*
 * Implements the update check and the update install. read_manifest refuses a build without a
 * public key or with a running version that is not semantic, then fetches and parses the manifest
 * within the manifest's size and time limits. check turns a newer manifest version into an offer.
 * download_and_install locates the installation, parses the key and reads the manifest again. It
 * then downloads the package into a staging folder that is removed on every return, verifies the
 * signature and the version named in its trusted comment, and only then hands the package to the
 * installation.
 */
#include "updater/updater.hpp"

#include <cstdlib>

#include "base/build_config.hpp"
#include "base/dev_setting.hpp"
#include "base/log.hpp"
#include "updater/http_fetch.hpp"
#include "updater/minisign.hpp"

namespace talvora::updater {

namespace fs = std::filesystem;

namespace {

// The staging folder goes with everything in it, however the install ends.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  // Errors are collected in error_code, so removing the folder cannot throw from the destructor
  // while a return or an exception is unwinding.
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

UpdateOffer offer_of(const Manifest& manifest, const SemVer& current) {
  return {manifest.version.to_string(), current.to_string(), manifest.notes, manifest.pub_date};
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = dev_setting("TALVORA_DEV_UPDATE_ENDPOINT").value_or(build::kUpdateEndpoint);
  settings.public_key = dev_setting("TALVORA_DEV_UPDATE_PUBKEY").value_or(build::kUpdatePublicKey);
  settings.current_version = build::kVersion;
  settings.dev_settings = build::kDevSettings;
  settings.extra_ca_file = dev_setting("TALVORA_DEV_CA_FILE");
  // A lambda, so the installation is looked up again for each install instead of once when the
  // settings are made.
  settings.installation = [] { return locate_installation(running_executable()); };
  return settings;
}

// Splits on spaces and tabs. "timestamp:1 version:2.3.0" gives "2.3.0", a comment without the
// field gives nullopt, and a bare "version:" gives an empty string that the caller's parse then
// refuses.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const auto field = comment.substr(0, end);
    if (field.starts_with("version:")) {
      if (found) return std::nullopt;  // named twice: no single version
      // 8 is the length of "version:".
      found = std::string(field.substr(8));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return found;
}

std::expected<Updater::Checked, std::string> Updater::read_manifest() const {
  if (settings_.public_key.empty())
    return std::unexpected("Updates are not available in this build");
  auto current = SemVer::parse(settings_.current_version);
  if (!current) return std::unexpected("The running version is not a semantic version");
  FetchOptions options{settings_.dev_settings, settings_.extra_ca_file,
                       settings_.max_manifest_bytes, settings_.manifest_time_limit};
  auto text = fetch_text(settings_.endpoint, options);
  if (!text) return std::unexpected(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  return Checked{std::move(*manifest), std::move(*current)};
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  auto checked = read_manifest();
  if (!checked) return std::unexpected(checked.error());
  // An equal or older manifest version gives an empty optional, not an error, so a client that is
  // up to date simply sees no offer.
  if (checked->manifest.version <= checked->current) return std::optional<UpdateOffer>{};
  return offer_of(checked->manifest, checked->current);
}

std::expected<UpdateOffer, std::string> Updater::download_and_install() const {
  if (!settings_.installation) return std::unexpected("Updates are not available in this build");
  auto installation = settings_.installation();
  // The installation is asked first, so a layout that cannot be updated fails before any manifest
  // or package is fetched.
  if (auto ok = installation->updatable(); !ok) return std::unexpected(ok.error());
  if (settings_.public_key.empty())
    return std::unexpected("Updates are not available in this build");
  auto key = parse_public_key(settings_.public_key);
  if (!key) return std::unexpected("The update key of this build is invalid: " + key.error());

  auto checked = read_manifest();
  if (!checked) return std::unexpected(checked.error());
  const Manifest& manifest = checked->manifest;
  const std::string version = manifest.version.to_string();
  // Equality ignores build metadata, so a manifest for 2.3.0+b counts as already installed while
  // 2.3.0 runs.
  if (manifest.version == checked->current) {
    return std::unexpected("Talvora " + version + " is already installed");
  }
  if (manifest.version < checked->current) {
    return std::unexpected("Refusing to install Talvora " + version +
                           ": it is older than the running version " +
                           checked->current.to_string());
  }

  auto staging_path = installation->make_staging();
  if (!staging_path) return std::unexpected(staging_path.error());
  // From here on, every return, whether error or success, deletes the staging folder and the
  // package inside it.
  StagingFolder staging(std::move(*staging_path));
  const fs::path package = staging.path() / "package.tar.gz";
  FetchOptions options{settings_.dev_settings, settings_.extra_ca_file, settings_.max_package_bytes,
                       settings_.package_time_limit};
  if (auto ok = fetch_file(manifest.url, package, options); !ok) return std::unexpected(ok.error());

  // Nothing of the package is unpacked before its signature and signed version hold.
  auto comment = verify_file(*key, manifest.signature, package);
  if (!comment) return std::unexpected("The update was refused: " + comment.error());
  auto signed_version = trusted_comment_version(*comment);
  if (!signed_version) {
    return std::unexpected("The update was refused: its signature does not name its version");
  }
  auto signed_semver = SemVer::parse(*signed_version);
  // The signed text must parse and print exactly as the manifest's version does. A valid signature
  // naming 2.3.0 on a package offered as 2.4.0 is therefore refused.
  if (!signed_semver || signed_semver->to_string() != version) {
    return std::unexpected("The update was refused: its signature is for version " +
                           *signed_version + ", not " + version);
  }
  if (auto ok = installation->install(package, manifest.version, staging.path()); !ok) {
    return std::unexpected(ok.error());
  }
  logs::out({"[updater] Installed Talvora ", version, "; it starts with the next restart"});
  return offer_of(manifest, checked->current);
}

}  // namespace talvora::updater
