/*
 * Unpacks a gzip-compressed tar package in two passes over the file. room_for first fixes how many
 * bytes may be written, from the package's size and the destination's free space. In the first
 * pass, walk reads every header through check_header and a Listing and only checks that the
 * declared sizes fit that room. The second pass reads the package again and hands each entry to an
 * Unpacker, which creates folders and files and counts the bytes it actually writes against the
 * same room. The first refused entry ends its pass with an error text for the user.
 */
#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace talvora::updater {

namespace fs = std::filesystem;

namespace {

// Modes given to everything unpacked; the package's permission bits only choose between the two
// file modes.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kFolderMode = 0755;

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive may give no error text, so the message is never built from a null pointer.
std::string error_of(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable";
}

std::unexpected<std::string> damaged(const std::string& detail) {
  return std::unexpected("The update package is damaged: " + detail);
}

std::unexpected<std::string> refused(const std::string& detail) {
  return std::unexpected("The update package was refused: " + detail);
}

std::unexpected<std::string> not_written(int error) {
  return std::unexpected(std::string("The update could not be unpacked: ") + std::strerror(error));
}

// Below 1024 bytes this gives an exact count; otherwise one decimal in the largest unit that keeps
// the value under 1024, up to TiB. For example, 1536 gives "1.5 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// A name as errors show it, quoted; a very long one is cut.
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 100;
  if (name.size() > kShown) return "\"" + std::string(name.substr(0, kShown)) + "...\"";
  return "\"" + std::string(name) + "\"";
}

// The folders a name implies, outermost first: "a/b/c" implies "a" and "a/b".
std::vector<std::string_view> folders_of(std::string_view name) {
  std::vector<std::string_view> folders;
  for (auto slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    folders.push_back(name.substr(0, slash));
  }
  return folders;
}

// An entry whose header passed the checks.
struct Entry {
  std::string name;  // its components (the top folder first) joined by '/'
  bool folder = false;
  mode_t mode = kFileMode;
  std::uint64_t size = 0;
};

// Empty and "." components are dropped, so "./app//bin/x" with top "app" becomes "app/bin/x". The
// first kept component must equal top; any "..", a leading '/' or a name with no kept component is
// refused. The loop stops at the first component that puts the name outside.
std::expected<Entry, std::string> check_header(struct archive_entry* header,
                                               const std::string& top) {
  const char* raw = archive_entry_pathname(header);
  // A header without a pathname reads as empty, which the final check refuses as lying outside.
  const std::string_view name = raw != nullptr ? raw : "";
  if (name.size() > kMaxNameBytes) return refused("the name " + shown(name) + " is too long");
  Entry entry;
  bool inside = !name.starts_with('/');
  std::size_t parts = 0;
  for (std::string_view rest = name; inside && !rest.empty();) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part.size() > NAME_MAX) return refused("the name " + shown(name) + " is too long");
    inside = part != ".." && (parts > 0 || part == top);
    if (parts++ > 0) entry.name += '/';
    entry.name += part;
  }
  if (!inside || parts == 0) return refused(shown(name) + " lies outside " + top + "/");

  // Checked before the type switch, so a hard-link header is refused whatever file type it
  // reports.
  if (archive_entry_hardlink(header) != nullptr) return refused(shown(name) + " is a hard link");
  switch (archive_entry_filetype(header)) {
    case AE_IFDIR:
      entry.folder = true;
      entry.mode = kFolderMode;
      break;
    case AE_IFREG:
      // Any of the three execute bits makes the file 0755; every other permission bit is ignored.
      entry.mode = (archive_entry_perm(header) & 0111) != 0 ? kExecutableMode : kFileMode;
      // A negative declared size counts as zero, so it cannot wrap the unsigned total in Listing.
      entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(header), 0));
      break;
    case AE_IFLNK:
      return refused(shown(name) + " is a symbolic link");
    default:
      return refused(shown(name) + " is neither a regular file nor a folder");
  }
  return entry;
}

// The names met so far with the folders they imply: a name met twice and a file where a folder
// is implied are refused, and what unpacking makes is counted.
class Listing {
 public:
  // The implied folders are recorded before the entry itself. A file "app/x" followed by "app/x/y"
  // is refused here because "app/x" is already a file.
  std::expected<void, std::string> add(const Entry& entry) {
    for (const auto folder : folders_of(entry.name)) {
      const auto it = kinds_.try_emplace(std::string(folder), Kind::implied).first;
      if (it->second == Kind::file) {
        return refused(shown(folder) + " is a file, yet " + shown(entry.name) + " lies under it");
      }
    }
    const auto [it, added] =
        kinds_.try_emplace(entry.name, entry.folder ? Kind::folder : Kind::file);
    // A name already present passes only as the folder entry for a folder that earlier names
    // implied. So "app/bin/x" then "app/bin" passes, while any name listed explicitly twice, even
    // a folder, is refused.
    if (!added) {
      if (it->second != Kind::implied) return refused(shown(entry.name) + " appears twice");
      if (!entry.folder) return refused(shown(entry.name) + " is a file, yet entries lie under it");
      it->second = Kind::folder;
    }
    // Implied folders count too, so a few deeply nested names can reach the limit.
    if (kinds_.size() > kMaxEntries) {
      return refused("it holds more than " + std::to_string(kMaxEntries) + " files and folders");
    }
    // Saturates instead of wrapping, so huge declared sizes still fail Room::fits.
    size_ = entry.size > std::numeric_limits<std::uint64_t>::max() - size_
                ? std::numeric_limits<std::uint64_t>::max()
                : size_ + entry.size;
    return {};
  }
  bool empty() const { return kinds_.empty(); }
  // The sum of the file sizes the headers declare.
  std::uint64_t size() const { return size_; }

 private:
  enum class Kind { implied, folder, file };
  std::map<std::string, Kind> kinds_;
  std::uint64_t size_ = 0;
};

// How much unpacking may write: what the package's size allows, and what the file system can
// spare.
struct Room {
  std::uint64_t allowed = 0;
  std::uint64_t available = 0;
  std::uint64_t keep_free = 0;

  // The limit is checked first, so an oversized package is refused as such rather than reported as
  // a space shortage. The space test compares before subtracting, so nothing wraps: with 500 MiB
  // available and 64 MiB to keep free, at most 436 MiB fits.
  std::expected<void, std::string> fits(std::uint64_t bytes) const {
    if (bytes > allowed) {
      return refused("it unpacks to more than " + size_text(allowed) +
                     ", the limit for a package of its size");
    }
    if (bytes > available || available - bytes < keep_free) {
      return std::unexpected("There is not enough free space for the update: it needs at least " +
                             size_text(bytes) + " and " + size_text(keep_free) +
                             " must stay free, but only " + size_text(available) + " are free");
    }
    return {};
  }
};

std::expected<Room, std::string> room_for(const fs::path& package, const fs::path& destination) {
  std::error_code ec;
  const std::uint64_t package_size = fs::file_size(package, ec);
  struct statvfs info {};
  if (ec || ::statvfs(destination.c_str(), &info) != 0) {
    return std::unexpected("The update could not be prepared: its free space is unknown");
  }
  const std::uint64_t block = info.f_frsize;
  // Dividing before multiplying keeps the product from overflowing. A 100 MiB package may unpack
  // to 400 MiB, and any package of 256 MiB or more to 1 GiB. keep_free is 5% of the file system
  // when that is under 64 MiB, about 51 MiB on a 1 GiB one.
  return Room{
      .allowed = std::min(package_size, kMaxUnpackedBytes / kMaxUnpackRatio) * kMaxUnpackRatio,
      .available = std::uint64_t{info.f_bavail} * block,
      .keep_free =
          std::min(kKeepFreeBytes, std::uint64_t{info.f_blocks} * block / 100 * kKeepFreePercent),
  };
}

using OnEntry = std::function<std::expected<void, std::string>(
    struct archive* in, const Entry& entry, std::uint64_t declared_so_far)>;

// Reads the package's headers in order through the checks and hands on each entry (its data is
// still to be read when `on_entry` is called).
std::expected<void, std::string> walk(const fs::path& package, const std::string& top,
                                      const OnEntry& on_entry) {
  // Each call opens the package afresh; only the gzip filter and the tar format are enabled.
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  if (!in) return std::unexpected("The update package could not be opened");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return damaged(error_of(in.get()));
  }
  Listing listing;
  struct archive_entry* header = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &header);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return damaged(error_of(in.get()));
    auto entry = check_header(header, top);
    if (!entry) return std::unexpected(entry.error());
    if (auto ok = listing.add(*entry); !ok) return ok;
    // on_entry sees an entry only after it passed the checks, and the declared total it gets
    // already includes this entry. When on_entry reads no data, as in the first pass, the next
    // header call skips over it.
    if (auto ok = on_entry(in.get(), *entry, listing.size()); !ok) return ok;
  }
  // An archive without a single entry is reported as damaged.
  if (listing.empty()) return damaged("it is empty");
  return {};
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Writes the entries under `destination`, all bytes together held to the room.
class Unpacker {
 public:
  Unpacker(fs::path destination, Room room)
      : destination_(std::move(destination)), room_(room), buffer_(1 << 16) {}

  std::expected<void, std::string> operator()(struct archive* in, const Entry& entry,
                                              std::uint64_t /*declared_so_far*/) {
    // Implied folders are made first, outermost first, because a file may be listed before its
    // folders.
    for (const auto folder : folders_of(entry.name)) {
      if (auto ok = make_folder(destination_ / folder); !ok) return ok;
    }
    const fs::path path = destination_ / entry.name;
    return entry.folder ? make_folder(path) : write_file(in, path, entry.mode);
  }

 private:
  // A folder that the listing implied earlier is already there.
  static std::expected<void, std::string> make_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), kFolderMode) == 0) {
      // The umask may have taken bits away.
      if (::chmod(path.c_str(), kFolderMode) != 0) return not_written(errno);
      return {};
    }
    const int error = errno;
    std::error_code ec;
    // symlink_status does not follow links, so only a real folder is accepted, not a symbolic link
    // to one.
    if (error == EEXIST && fs::is_directory(fs::symlink_status(path, ec))) return {};
    return not_written(error);
  }

  std::expected<void, std::string> write_file(struct archive* in, const fs::path& path,
                                              mode_t mode) {
    // O_EXCL with O_NOFOLLOW fails when anything already exists at the path, a symbolic link
    // included, so nothing is written through or over.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return not_written(errno);
    const FileCloser closer{fd};
    // Restores the bits the umask took from the mode given to open.
    if (::fchmod(fd, mode) != 0) return not_written(errno);
    for (;;) {
      const la_ssize_t n = archive_read_data(in, buffer_.data(), buffer_.size());
      if (n == 0) return {};
      if (n < 0) return damaged(error_of(in));
      // written_ spans every file of the pass and is checked before the chunk is written. The room
      // therefore bounds the whole unpacking by real bytes, not by declared sizes.
      written_ += static_cast<std::uint64_t>(n);
      if (auto ok = room_.fits(written_); !ok) return ok;
      for (la_ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buffer_.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return not_written(errno);
        done += w;
      }
    }
  }

  fs::path destination_;
  Room room_;
  std::vector<char> buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::expected<void, std::string> unpack_package(const fs::path& package,
                                                const fs::path& destination,
                                                const std::string& top_folder) {
  auto room = room_for(package, destination);
  if (!room) return std::unexpected(room.error());
  // The headers alone first: nothing is written unless every entry passes and the sizes they
  // declare fit.
  auto listed =
      walk(package, top_folder, [&](struct archive*, const Entry&, std::uint64_t declared_so_far) {
        return room->fits(declared_so_far);
      });
  if (!listed) return listed;
  // Then the data, held to the same room as it is written: declared sizes do not bind it (the
  // map of a sparse entry may reach past the size its header declares).
  Unpacker unpacker(destination, *room);
  // std::ref makes the walk call this unpacker itself, so every file adds to the one written_
  // count.
  return walk(package, top_folder, std::ref(unpacker));
}

}  // namespace talvora::updater
