// One video frame from a PipeWire node, over a connection the caller hands in (the ScreenCast
// portal's remote): 4-byte RGB formats in shared memory, the first complete frame, cropped to
// the producer's crop region when it gives one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "linux/screenshot_file.hpp"

struct spa_buffer;
struct spa_video_info_raw;

namespace talvora::capture {

// Takes `fd` (closed on every path) and fills `image` with the first complete frame of `node`.
// False with the line to log in `error`: no connection, the node refused or vanished, no format
// agreed, no frame before `deadline`. Every PipeWire object is released before it returns.
bool take_pipewire_frame(int fd, std::uint32_t node, std::chrono::steady_clock::time_point deadline,
                         DecodedImage& image, std::string& error);

// Copies the frame in `buffer`, of `format`, into `image`: the first data block's chunk (its
// offset, stride and size), cut to the crop region when the buffer's metadata has a valid one.
// False (`image` untouched) for a buffer to skip: marked corrupted, unmapped, a format that is no
// 4-byte RGB, or rows that would lie outside the chunk or its memory.
bool copy_video_frame(const spa_buffer* buffer, const spa_video_info_raw& format,
                      DecodedImage& image);

}  // namespace talvora::capture
