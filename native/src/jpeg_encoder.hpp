// Baseline JPEG encoding with TurboJPEG. The compressor and its output buffer are reused from one
// image to the next; the handle is only ever used for baseline images (reusing a handle that made
// a progressive image for a baseline one corrupts the output).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace talvora::capture {

enum class PixelLayout { bgrx, rgbx };  // 4 bytes per pixel, in memory order

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // False when TurboJPEG could not create a compressor.
  bool valid() const { return handle_ != nullptr; }

  // 4:2:0 JPEG at `quality` (1-100). The bytes stay valid until the next call.
  std::optional<std::span<const std::uint8_t>> encode(const std::uint8_t* pixels, int width,
                                                      int height, int stride, PixelLayout layout,
                                                      int quality);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace talvora::capture
