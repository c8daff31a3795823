// Unpacking a package (.tar.gz) without leaving the destination folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace talvora::updater {

// Every entry must be a folder, a regular file or a symbolic link under `top_folder`/, with a
// relative path without "..". Anything else fails the whole unpacking.
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination,
                                                const std::string& top_folder);

}  // namespace talvora::updater
