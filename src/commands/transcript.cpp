/*
 * Saves an exported transcript into the downloads folder, or the current directory when there is
 * none, under only the final component of the requested name. The content goes to a fresh
 * temporary file beside the target, is synced and closed, then renamed over the target. UniqueFd
 * and TempFile tie the descriptor and the temporary's removal to scope, so early returns clean up.
 * The command answers with the written path.
 */
#include "commands/transcript.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "base/invoke_args.hpp"
#include "commands/command_table.hpp"
#include "platform/os_services.hpp"

namespace talvora::commands {
namespace {

namespace fs = std::filesystem;

AppError io_error(int error_number) {
  return AppError::io(std::error_code(error_number, std::generic_category()));
}

// The last component of a path-like name; directory parts and "." components are dropped.
Result<std::string> final_component(std::string_view filename) {
  // A NUL would cut the name short in the C path calls, so it fails with EINVAL.
  if (filename.find('\0') != std::string_view::npos) return fail(io_error(EINVAL));
  std::string_view last;
  // Example: "a/./b/" splits into "a", ".", "b" and "", leaving "b"; "x/.." leaves "..", which is
  // rejected below.
  while (!filename.empty()) {
    const auto slash = filename.find('/');
    const auto part = filename.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    filename = slash == std::string_view::npos ? std::string_view{} : filename.substr(slash + 1);
  }
  // Rejects an empty result ("" or "///") and names made only of dots, such as "..".
  if (last.find_first_not_of('.') == std::string_view::npos) {
    return fail(AppError::io("the file name has no final component"));
  }
  return std::string(last);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error can surface here).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    // Uncommitted temporaries are unlinked on every early return; commit marks a path that was
    // renamed away or belongs to another process.
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  fs::path path_;
  bool committed_ = false;
};

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    // Short writes advance the view by the bytes written; EINTR retries the same call.
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> replace_file(const fs::path& target, std::string_view content) {
  std::random_device random;
  // Up to 16 random names of 8 hex digits, for example .talvora-export-0a1b2c3d.tmp, 28 characters
  // plus the NUL within 32.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".talvora-export-%08x.tmp", random());
    // Created next to the target so the rename stays on one file system.
    TempFile temp(target.parent_path() / name);
    UniqueFd fd(::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) {
        // O_EXCL hit an existing file of that name: committing keeps the destructor from unlinking
        // it.
        temp.commit();  // not ours: leave it alone
        continue;
      }
      return fail(io_error(errno));
    }
    if (auto written = write_all(fd.get(), content); !written) return written;
    // The data reaches the disk before the rename makes it visible under the target's name.
    if (::fsync(fd.get()) != 0) return fail(io_error(errno));
    if (fd.close() != 0) return fail(io_error(errno));
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(io_error(errno));
    temp.commit();
    return {};
  }
  return fail(io_error(EEXIST));
}

boost::asio::awaitable<CommandResult> export_transcript(AppHandle, Json args) {
  auto content = talvora::string_arg(args, "export_transcript", "content");
  if (!content) co_return fail(AppError::other(content.error()));
  auto filename = talvora::string_arg(args, "export_transcript", "filename");
  if (!filename) co_return fail(AppError::other(filename.error()));

  fs::path folder;
  if (auto downloads = platform::downloads_dir()) {
    folder = *downloads;
  } else {
    std::error_code ec;
    folder = fs::current_path(ec);
    if (ec) co_return fail(AppError::io(ec));
  }
  // Runs on the command's task itself, not through run_blocking.
  auto written = write_transcript_file(folder, *filename, *content);
  if (!written) co_return fail(written.error());
  co_return Json(written->string());
}

}  // namespace

Result<fs::path> write_transcript_file(const fs::path& folder, std::string_view filename,
                                       std::string_view content) {
  auto name = final_component(filename);
  if (!name) return fail(name.error());
  fs::path target = folder / *name;
  // The answer is text; find out before writing rather than after.
  const std::string& text = target.native();
  // The whole path is checked, folder included, since it is returned as a JSON string.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail(AppError::other("path contains invalid UTF-8 characters"));
  }
  if (auto replaced = replace_file(target, content); !replaced) return fail(replaced.error());
  return target;
}

void register_transcript_commands(CommandTable& table) {
  table.add("export_transcript", &export_transcript);
}

}  // namespace talvora::commands
