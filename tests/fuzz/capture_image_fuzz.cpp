// The capture library's screenshot steps on images of arbitrary sizes and contents: the size
// rule, the area-averaging downscaler (the screenshot's own target and any target it accepts)
// and the JPEG and base64 encoders.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base64.hpp"
#include "image_downscale.hpp"
#include "jpeg_encoder.hpp"

namespace {

using namespace talvora::capture;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned take(unsigned bytes) {
    unsigned v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | (at < size ? data[at++] : 0u);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  // Widths up to 8192 cover the screenshot's shrinking (from 1921 up); heights stay small so that
  // one input runs quickly.
  const int width = 1 + static_cast<int>(in.take(2) % 8192);
  const int height = 1 + static_cast<int>(in.take(1) % 48);
  const int padding = static_cast<int>(in.take(1) % 16) * 4;
  const auto layout = in.take(1) % 2 ? PixelLayout::rgbx : PixelLayout::bgrx;
  const int quality = 1 + static_cast<int>(in.take(1) % 100);
  const int target_width_pick = static_cast<int>(in.take(2));
  const int target_height_pick = static_cast<int>(in.take(1));

  const int stride = width * 4 + padding;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  const std::size_t rest = size > in.at ? size - in.at : 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = rest > 0 ? data[in.at + i % rest] : static_cast<std::uint8_t>(i * 31);
  }

  static AreaDownscaler downscaler;
  static JpegEncoder encoder;
  const ImageSize source{width, height};
  std::vector<std::uint8_t> scaled;

  // The screenshot's own path.
  ImageSize size_out = source;
  const std::uint8_t* image = pixels.data();
  int image_stride = stride;
  // Like the screenshot: a target that truncates to nothing (a very wide, very short image)
  // keeps the original size.
  if (auto target = scaled_size(width, height); target && target->width > 0 && target->height > 0) {
    if (target->width > kMaxImageWidth || target->height > height) std::abort();
    scaled.resize(static_cast<std::size_t>(target->width) * 4 * target->height);
    downscaler.scale(pixels.data(), source, stride, scaled.data(), *target, target->width * 4);
    size_out = *target;
    image = scaled.data();
    image_stride = target->width * 4;
  }
  if (!encoder.valid()) std::abort();
  auto jpeg = encoder.encode(image, size_out.width, size_out.height, image_stride, layout, quality);
  if (!jpeg || jpeg->size() < 4) std::abort();
  const MallocText text = base64_encode(*jpeg);
  if (!text.bytes || text.size != (jpeg->size() + 2) / 3 * 4) std::abort();

  // Any smaller target the downscaler accepts: at most 64 times smaller on each side.
  const int min_w = std::max(1, (width + 63) / 64);
  const int min_h = std::max(1, (height + 63) / 64);
  const ImageSize other{min_w + target_width_pick % (width - min_w + 1),
                        min_h + target_height_pick % (height - min_h + 1)};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(other.width) * 4 * other.height);
  downscaler.scale(pixels.data(), source, stride, out.data(), other, other.width * 4);
  return 0;
}
