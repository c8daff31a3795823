// Reading the image file a screenshot portal wrote: PNG (every portal backend we know of) or JPEG,
// into 4-byte pixels for the downscaler and the JPEG encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image_downscale.hpp"
#include "jpeg_encoder.hpp"

namespace talvora::capture {

struct DecodedImage {
  std::vector<std::uint8_t> pixels;  // reused from one image to the next
  ImageSize size{0, 0};
  int stride = 0;
  PixelLayout layout = PixelLayout::bgrx;
};

// Larger sides are refused (a broken or hostile file must not make us allocate gigabytes).
inline constexpr int kMaxDecodedSide = 32768;

// Decodes `file` into `image`. False with the line to log in `error` when the bytes are neither
// PNG nor JPEG, are damaged, or describe an image too large.
bool decode_screenshot_file(std::span<const std::uint8_t> file, DecodedImage& image,
                            std::string& error);

}  // namespace talvora::capture
