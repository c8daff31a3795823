/*
 * Decides how the running copy may be updated and, for a per-user layout, puts a verified package
 * in beside the running version. locate_installation returns a PerUserInstallation when the
 * executable sits in a per-user layout, and otherwise a FixedInstallation whose every call fails
 * with one explanatory sentence. The updater calls updatable, then make_staging, then install.
 * install changes the installation only after the unpacked tree has passed its checks.
 */
#include "updater/installation.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "updater/archive.hpp"
#include "updater/per_user_layout.hpp"

namespace talvora::updater {

namespace fs = std::filesystem;

namespace {

// An installation the app never changes; every install answers with the same sentence.
class FixedInstallation final : public Installation {
 public:
  explicit FixedInstallation(std::string why) : why_(std::move(why)) {}
  std::expected<void, std::string> updatable() const override { return std::unexpected(why_); }
  std::expected<fs::path, std::string> make_staging() const override {
    return std::unexpected(why_);
  }
  std::expected<void, std::string> install(const fs::path&, const SemVer&,
                                           const fs::path&) override {
    return std::unexpected(why_);
  }

 private:
  std::string why_;
};

class PerUserInstallation final : public Installation {
 public:
  explicit PerUserInstallation(PerUserLayout layout) : layout_(std::move(layout)) {}

  std::expected<void, std::string> updatable() const override {
    // Only write access to the layout root is tested, for the user running the app.
    if (::access(layout_.root.c_str(), W_OK) != 0) {
      return std::unexpected("Talvora's folder " + layout_.root.string() + " is not writable");
    }
    return {};
  }

  std::expected<fs::path, std::string> make_staging() const override {
    // The staging folder is made inside root, so the unpacked tree can later be renamed into place
    // on the same file system. mkdtemp replaces the six X characters in place.
    std::string pattern = (layout_.root / ".staging-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("The update could not be prepared in " + layout_.root.string());
    }
    return fs::path(pattern);
  }

  std::expected<void, std::string> install(const fs::path& package, const SemVer& version,
                                           const fs::path& staging) override {
    const std::string name = version_folder(version.to_string());
    // Reinstalling the running version would remove and replace the very folder it runs from.
    if (name == layout_.running) return std::unexpected("This version is already running");
    const fs::path unpacked = staging / "unpacked";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec) return std::unexpected("The update could not be prepared: " + ec.message());
    const std::string top = package_folder(version.to_string());
    // unpack_package is given the expected top folder name, and only unpacked/top is used after
    // this.
    if (auto ok = unpack_package(package, unpacked, top); !ok) return ok;
    const fs::path tree = unpacked / top;
    const fs::path executable = tree / "bin" / "talvora";
    if (!fs::is_regular_file(executable, ec) || ::access(executable.c_str(), X_OK) != 0 ||
        !fs::is_regular_file(tree / "lib" / "talvora" / "binaries" / "libTalvora.so", ec)) {
      return std::unexpected("The update package is damaged: it lacks the program or its library");
    }

    // Beside the running version; a leftover of an earlier attempt, or an update installed
    // before that never started, goes first.
    if (auto earlier = layout_.pending(); earlier && earlier->installed != layout_.running) {
      if (auto ok = layout_.switch_current(layout_.running); !ok) return ok;
      fs::remove(layout_.state_file(), ec);
      fs::remove_all(layout_.folder(earlier->installed), ec);
    }
    const fs::path target = layout_.folder(name);
    // A same-named folder left by an earlier attempt is cleared first, so the rename can take its
    // place.
    fs::remove_all(target, ec);
    fs::rename(tree, target, ec);
    if (ec) return std::unexpected("The new version could not be put in place: " + ec.message());
    auto undo = [&] {
      std::error_code ignored;
      fs::remove(layout_.state_file(), ignored);
      fs::remove_all(target, ignored);
    };
    // The state file is written before current moves, so once current points at the new version
    // the supervisor finds a pending update to watch. A failure in either step removes both, and
    // the running version stays current.
    if (auto ok = layout_.write_pending({layout_.running, name}); !ok) {
      undo();
      return ok;
    }
    if (auto ok = layout_.switch_current(name); !ok) {
      undo();
      return ok;
    }
    return {};
  }

 private:
  PerUserLayout layout_;
};

}  // namespace

fs::path running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  // Returns an empty path when /proc/self/exe cannot be read.
  return ec ? fs::path() : path;
}

std::unique_ptr<Installation> locate_installation(const fs::path& executable) {
  if (auto layout = PerUserLayout::of_executable(executable)) {
    return std::make_unique<PerUserInstallation>(std::move(*layout));
  }
  // Packages of the system install under /usr (or /opt); root may write there, the app still
  // leaves them to the package manager.
  const std::string path = executable.string();
  // An executable folder the user cannot write to, or one under /usr/ or /opt/, is treated as a
  // system package; anything else is treated as a copy the installer did not place.
  if (::access(executable.parent_path().c_str(), W_OK) != 0 || path.starts_with("/usr/") ||
      path.starts_with("/opt/")) {
    return std::make_unique<FixedInstallation>(
        "Talvora was installed by the system's package manager, which updates this "
        "installation: install the new version with it (for example, apt upgrade)");
  }
  return std::make_unique<FixedInstallation>(
      "This copy of Talvora was not installed with its installer, so it cannot update itself: "
      "download the new version and run its install.sh");
}

}  // namespace talvora::updater
