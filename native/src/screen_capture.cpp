#include "screen_capture.hpp"

#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "base64.hpp"
#include "image_downscale.hpp"
#include "jpeg_encoder.hpp"
#include "log_line.hpp"
#include "screen_grabber.hpp"
#include "talvora/capture.h"

namespace talvora::capture {

namespace {

constexpr int kJpegQuality = 50;

// What one screenshot needs, kept from one screenshot to the next: the display connection and its
// shared-memory segment, the scaled image and the compressor with its output buffer. Reusing them
// saves a third of a 4K screenshot's time (mapping and faulting in 33 MB of fresh memory).
struct ScreenshotPipeline {
  std::unique_ptr<ScreenGrabber> grabber = make_screen_grabber();
  AreaDownscaler downscaler;
  std::vector<std::uint8_t> scaled;
  JpegEncoder encoder;

  std::int32_t run(std::uint8_t** out_buffer, std::int32_t* out_length) {
    GrabFailure failure;
    const auto image = grabber->grab(failure);
    if (!image) {
      log_line(failure.line);
      return failure.refused ? TV_CAPTURE_REFUSED : TV_CAPTURE_FAILED;
    }
    const std::uint8_t* pixels = image->pixels;
    ImageSize size = image->size;
    int stride = image->stride;
    if (const auto target = scaled_size(size.width, size.height);
        target && target->width > 0 && target->height > 0) {
      const int target_stride = target->width * 4;
      scaled.resize(static_cast<std::size_t>(target_stride) * target->height);
      downscaler.scale(pixels, size, stride, scaled.data(), *target, target_stride);
      pixels = scaled.data();
      size = *target;
      stride = target_stride;
    }
    if (!encoder.valid()) {
      log_line("Error: Failed to create image destination");
      return 1;
    }
    const auto jpeg =
        encoder.encode(pixels, size.width, size.height, stride, image->layout, kJpegQuality);
    if (!jpeg) {
      log_line("Error: Failed to finalize image");
      return 1;
    }
    MallocText text = base64_encode(*jpeg);
    if (!text.bytes || text.size > INT32_MAX) {
      log_line("Error: Failed to encode base64 as UTF-8");
      return 1;
    }
    *out_length = static_cast<std::int32_t>(text.size);
    *out_buffer = text.bytes.release();
    return 0;
  }
};

}  // namespace

std::int32_t runScreenCapture(std::uint8_t** out_buffer, std::int32_t* out_length) {
  static std::mutex busy;
  static ScreenshotPipeline pipeline;
  std::unique_lock lock(busy, std::try_to_lock);
  if (lock.owns_lock()) return pipeline.run(out_buffer, out_length);
  // Another thread is taking a screenshot right now: do this one with a pipeline of its own.
  ScreenshotPipeline own;
  return own.run(out_buffer, out_length);
}

}  // namespace talvora::capture
