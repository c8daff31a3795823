// Unpacking a verified package (.tar.gz) into a new, empty folder. Only folders and regular files
// under `top_folder`/ are unpacked; their modes are the updater's own, whatever the package says,
// and the unpacked size is bounded before and while anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace talvora::updater {

// A package unpacks to at most this many times its own size, and never to more than
// kMaxUnpackedBytes.
inline constexpr std::uint64_t kMaxUnpackRatio = 4;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;
// Unpacking leaves this much of the file system free: kKeepFreeBytes, or kKeepFreePercent of
// the file system when that is less.
inline constexpr std::uint64_t kKeepFreeBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kKeepFreePercent = 5;
// At most this many files and folders (named or implied by a name), and names of at most this
// many bytes.
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::size_t kMaxNameBytes = 1024;

// Every entry must be a folder or a regular file (no link of any kind) whose name lies under
// `top_folder`/ without "..", once, and with no file where a folder is implied. Files are
// unpacked 0644, or 0755 when the package gives them any execute bit; folders 0755. Anything
// else, or a size above the limits, fails the whole unpacking (what was unpacked stays in
// `destination` for its owner to remove).
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination,
                                                const std::string& top_folder);

}  // namespace talvora::updater
