// The per-user installation that the installer script makes and the updater maintains:
//   <root>/current -> talvora-<version>     relative symbolic link, the one thing an update
//   switches <root>/talvora-<version>/bin/talvora
//   <root>/talvora-<version>/lib/talvora/binaries/libTalvora.so
//   <root>/update-state.json               only from an install until the new version has started
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace talvora::updater {

struct PendingUpdate {
  std::string previous;   // folder of the version that was replaced
  std::string installed;  // folder of the version that has not started yet
};

struct PerUserLayout {
  std::filesystem::path root;
  std::string running;  // folder name of the running version

  // The layout the executable (a real path) belongs to: `current` points at its folder, or at
  // an update it installed that has not started yet.
  static std::optional<PerUserLayout> of_executable(const std::filesystem::path& executable);

  std::filesystem::path current_link() const { return root / "current"; }
  std::filesystem::path state_file() const { return root / "update-state.json"; }
  std::filesystem::path launcher() const { return current_link() / "bin" / "talvora"; }
  std::filesystem::path folder(const std::string& name) const { return root / name; }

  std::optional<PendingUpdate> pending() const;
  std::expected<void, std::string> write_pending(const PendingUpdate& update) const;
  // Points `current` at `folder` with one rename of a new link over the old one.
  std::expected<void, std::string> switch_current(const std::string& folder) const;
};

// "talvora-<version>": an installed version's folder.
std::string version_folder(const std::string& version);
// "talvora-<version>-linux-x86_64": the top folder of a package (the per-user archive).
std::string package_folder(const std::string& version);

}  // namespace talvora::updater
