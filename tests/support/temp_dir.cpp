/*
 * Makes a uniquely named folder with mkdtemp, throwing std::system_error when that fails. Removal
 * ignores errors and, before remove_all, gives the owner full rights on each folder as the walk
 * reaches it, which is before the walk tries to enter it.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace talvora::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace talvora::test
