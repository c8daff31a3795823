// Where the running copy of Talvora is installed, and how a verified package takes its place.
// One implementation per kind of installation; the updater only talks to this interface.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "updater/semver.hpp"

namespace talvora::updater {

class Installation {
 public:
  virtual ~Installation() = default;
  // Fails with the sentence the user sees when this installation is not updated by the app
  // (a system installation, a copy that the installer did not put in place).
  virtual std::expected<void, std::string> updatable() const = 0;
  // A new empty folder on the installation's own file system for the download and the unpacked
  // package; the updater removes it when it is done.
  virtual std::expected<std::filesystem::path, std::string> make_staging() const = 0;
  // Unpacks the verified package (in `staging`) and puts it in place of the running version in
  // one step. On failure the installation is left as it was.
  virtual std::expected<void, std::string> install(const std::filesystem::path& package,
                                                   const SemVer& version,
                                                   const std::filesystem::path& staging) = 0;
};

// The installation the executable at `executable` (a real path) belongs to.
std::unique_ptr<Installation> locate_installation(const std::filesystem::path& executable);

// The running executable's real path.
std::filesystem::path running_executable();

}  // namespace talvora::updater
