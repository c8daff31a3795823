// Saving a transcript as a file in the user's download folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_error.hpp"

namespace talvora::commands {

// Writes content to folder / (final component of filename) and answers that path. The file is
// replaced atomically: readers see the old file or the complete new one, never a partial one,
// and a failed write leaves the old file as it was. A filename without a usable final component
// (empty, separators, "." or ".." or other names made only of dots) is an Io error.
Result<std::filesystem::path> write_transcript_file(const std::filesystem::path& folder,
                                                    std::string_view filename,
                                                    std::string_view content);

}  // namespace talvora::commands
