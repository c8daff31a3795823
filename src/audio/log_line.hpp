// Diagnostics of the live transcription path: one line on standard error per call.
#pragma once

#include <string_view>

namespace talvora::audio {

// Writes text and a line break with a single write, so lines of different threads never mix.
void log_line(std::string_view text) noexcept;

}  // namespace talvora::audio
