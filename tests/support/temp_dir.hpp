// A fresh folder under the system's temporary directory, removed with everything in it (write
// access is given back first, so tests that took it away still clean up).
#pragma once

#include <filesystem>

namespace talvora::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvora::test
