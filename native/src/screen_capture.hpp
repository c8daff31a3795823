// The screenshot behind tv_capture_screen: the main display, shrunk to at most 1920 pixels wide,
// as base64 text of a JPEG at quality 50.
#pragma once

#include <cstdint>

namespace talvora::capture {

// 0 on success: *out_buffer (malloc'd, released with tv_free_buffer) holds exactly *out_length
// bytes of base64 text, no terminating zero. 1 on failure, out-parameters untouched.
std::int32_t runScreenCapture(std::uint8_t** out_buffer, std::int32_t* out_length);

}  // namespace talvora::capture
