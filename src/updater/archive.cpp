#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace talvora::updater {

namespace {

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

bool safe_relative(std::string_view path, const std::string& top) {
  if (path.empty() || path.front() == '/') return false;
  if (path != top && path != top + "/" && !path.starts_with(top + "/")) return false;
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

std::string error_of(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable";
}

std::unexpected<std::string> bad(const std::string& detail) {
  return std::unexpected("The update package is damaged: " + detail);
}

}  // namespace

std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination,
                                                const std::string& top_folder) {
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected("The update package could not be opened");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return bad(error_of(in.get()));
  }
  struct archive_entry* entry = nullptr;
  bool any = false;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return bad(error_of(in.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw != nullptr ? raw : "";
    const auto type = archive_entry_filetype(entry);
    if (!safe_relative(path, top_folder)) return bad("unexpected entry " + path);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return bad("unexpected kind of entry " + path);
    }
    if (archive_entry_hardlink(entry) != nullptr) return bad("unexpected link " + path);
    archive_entry_set_pathname(entry, (destination / path).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return bad(error_of(out.get()));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return bad(error_of(in.get()));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return bad(error_of(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return bad(error_of(out.get()));
    }
    any = true;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return bad(error_of(out.get()));
  if (!any) return bad("it is empty");
  return {};
}

}  // namespace talvora::updater
