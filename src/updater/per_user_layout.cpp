/*
 * Reads and changes a per-user installation on disk: a root that holds talvora-<version> folders,
 * a `current` symbolic link and a JSON state file. of_executable recognises the layout from the
 * executable's path. It then checks that `current` agrees either with the running folder or with a
 * pending update that this folder installed. pending and write_pending read and replace the state
 * file, and each write goes through a temporary file and a rename. switch_current swaps the link
 * the same way, so neither file is ever left half changed.
 */
#include "updater/per_user_layout.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/strict_json.hpp"

namespace talvora::updater {

namespace fs = std::filesystem;

std::string version_folder(const std::string& version) { return "talvora-" + version; }

std::string package_folder(const std::string& version) {
  return version_folder(version) + "-linux-x86_64";
}

std::optional<PerUserLayout> PerUserLayout::of_executable(const fs::path& executable) {
  std::error_code ec;
  const fs::path version_dir = executable.parent_path().parent_path();
  // Only <root>/<folder>/bin/<executable> qualifies. For example,
  // /home/u/apps/talvora-2.2.0/bin/talvora gives root /home/u/apps and running talvora-2.2.0.
  if (executable.parent_path().filename() != "bin") return std::nullopt;
  PerUserLayout layout{version_dir.parent_path(), version_dir.filename().string()};
  if (!layout.running.starts_with("talvora-") || !fs::is_symlink(layout.current_link(), ec)) {
    return std::nullopt;
  }
  // `current` points at the running version, or at an update installed by it that has not
  // started yet.
  const fs::path target = fs::canonical(layout.current_link(), ec);
  if (ec) return std::nullopt;
  // Canonical paths let a relative link match the executable's real path. If the running folder
  // cannot be resolved, ec is set and the pending-update case is tried instead.
  if (target == fs::canonical(version_dir, ec) && !ec) return layout;
  auto update = layout.pending();
  // The state file must name this folder as the one replaced and the link's target as the one
  // installed. This way a version that has just installed an update still finds its layout before
  // the restart.
  if (update && update->previous == layout.running && target.filename() == update->installed) {
    return layout;
  }
  return std::nullopt;
}

// A missing file, text that is not strict JSON, a non-object or a field that is not a string all
// read as no pending update rather than as an error.
std::optional<PendingUpdate> PerUserLayout::pending() const {
  std::ifstream in(state_file());
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = parse_strict_json(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  auto previous = doc->find("previous");
  auto installed = doc->find("installed");
  if (previous == doc->end() || !previous->is_string() || installed == doc->end() ||
      !installed->is_string()) {
    return std::nullopt;
  }
  PendingUpdate update{previous->get<std::string>(), installed->get<std::string>()};
  // Only folder names of this root are acted upon.
  for (const auto* name : {&update.previous, &update.installed}) {
    // A name containing '/' is refused, so folder(name) always stays one level under root.
    if (!name->starts_with("talvora-") || name->find('/') != std::string::npos) return std::nullopt;
  }
  return update;
}

std::expected<void, std::string> PerUserLayout::write_pending(const PendingUpdate& update) const {
  const fs::path temporary = root / ".update-state.json.new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << nlohmann::json{{"previous", update.previous}, {"installed", update.installed}}.dump()
        << '\n';
    out.flush();
    if (!out) return std::unexpected("The update could not record its progress");
  }
  // rename replaces the old state file in one step, so a reader sees either the old contents or
  // the new ones, never a partly written file. The temporary is removed if the rename fails.
  if (std::rename(temporary.c_str(), state_file().c_str()) != 0) {
    std::error_code ec;
    fs::remove(temporary, ec);
    return std::unexpected("The update could not record its progress");
  }
  return {};
}

std::expected<void, std::string> PerUserLayout::switch_current(const std::string& folder) const {
  const fs::path temporary = root / ".current.new";
  std::error_code ec;
  // Removes any leftover .current.new first, because symlink fails when that name already exists.
  fs::remove(temporary, ec);
  // folder is stored in the link exactly as given, so a bare folder name makes a link relative to
  // root.
  if (::symlink(folder.c_str(), temporary.c_str()) != 0 ||
      std::rename(temporary.c_str(), current_link().c_str()) != 0) {
    fs::remove(temporary, ec);
    return std::unexpected("The new version could not be put in place");
  }
  return {};
}

}  // namespace talvora::updater
