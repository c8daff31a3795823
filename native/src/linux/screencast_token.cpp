/*
 * Keeps the screen-sharing restore token in one file under the user's state directory. Loading
 * checks the file and deletes anything unreadable or implausible. Storing writes through a
 * temporary file that is renamed into place, and dropping removes the file.
 */
#include "linux/screencast_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace talvora::capture {

namespace {

namespace fs = std::filesystem;

// Portals hand out UUIDs; anything far longer, or with bytes outside printable ASCII, is no token
// of theirs.
constexpr std::size_t kMaxTokenLength = 256;

bool plausible(const std::string& token) {
  return !token.empty() && token.size() <= kMaxTokenLength &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::optional<fs::path> restore_token_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base;
  // Only an absolute XDG_STATE_HOME counts. Otherwise HOME=/home/u gives
  // /home/u/.local/state/talvora/screencast-restore-token.
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = fs::path(home) / ".local" / "state";
  }
  return base / "talvora" / "screencast-restore-token";
}

std::optional<std::string> load_restore_token() {
  const auto path = restore_token_path();
  if (!path) return std::nullopt;
  // O_NOFOLLOW refuses a symlink at the token path; that, like any open failure other than
  // absence, deletes the file.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) drop_restore_token();
    return std::nullopt;
  }
  std::string token;
  // Two bytes beyond the limit, so one read can return more than the 257 bytes allowed and be
  // caught.
  char buffer[kMaxTokenLength + 2];
  ssize_t got = 0;
  bool failed = false;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    // At most 257 bytes are accepted, a 256-byte token plus its newline; anything longer fails.
    if (got < 0 || token.size() + std::size_t(got) > kMaxTokenLength + 1) {
      failed = true;
      break;
    }
    token.append(buffer, std::size_t(got));
  }
  ::close(fd);
  // Only one trailing newline is removed, matching the single one store writes.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (failed || !plausible(token)) {
    drop_restore_token();
    return std::nullopt;
  }
  return token;
}

bool store_restore_token(const std::string& token, std::string& error) {
  const auto path = restore_token_path();
  if (!path) {
    error = "Error: no place for the screen-sharing token (neither XDG_STATE_HOME nor HOME set)";
    return false;
  }
  if (!plausible(token)) {
    drop_restore_token();
    error = "Error: the desktop portal handed out an unusable screen-sharing token";
    return false;
  }
  std::error_code failure;
  fs::create_directories(path->parent_path(), failure);
  // The directory may have existed with looser rights; ours keeps the token to the user.
  if (!failure) ::chmod(path->parent_path().c_str(), 0700);
  std::string temporary = path->string() + ".XXXXXX";
  // mkostemp replaces XXXXXX and creates the file exclusively; it is skipped when the directory
  // could not be made.
  const int fd = failure ? -1 : ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "Error: cannot write the screen-sharing token under " + path->parent_path().string() +
            ": " + (failure ? failure.message() : std::string(std::strerror(errno)));
    return false;
  }
  const std::string text = token + "\n";
  // The data is synced before the rename, so the name never points at a file whose data was lost.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                       ::fsync(fd) == 0;
  // errno is saved because close may overwrite it.
  const int saved_errno = errno;
  ::close(fd);
  // rename replaces any old token in one step. On any failure the temporary file is removed and
  // the old token stays.
  if (!written || ::rename(temporary.c_str(), path->c_str()) != 0) {
    error = "Error: cannot write the screen-sharing token " + path->string() + ": " +
            std::strerror(written ? errno : saved_errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void drop_restore_token() {
  if (const auto path = restore_token_path()) ::unlink(path->c_str());
}

}  // namespace talvora::capture
