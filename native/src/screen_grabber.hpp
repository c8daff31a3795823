// Grabs the main display's pixels. The platform backend (src/<platform>/) provides the grabber,
// chosen for the session the library runs in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image_downscale.hpp"
#include "jpeg_encoder.hpp"

namespace talvora::capture {

struct ScreenImage {
  const std::uint8_t* pixels;  // owned by the grabber, valid until its next grab
  ImageSize size;
  int stride;  // bytes per row
  PixelLayout layout;
};

class ScreenGrabber {
 public:
  ScreenGrabber() = default;
  virtual ~ScreenGrabber() = default;
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // The main display's image. On failure std::nullopt, with the line to log in `error`.
  virtual std::optional<ScreenImage> grab(std::string& error) = 0;
};

// The platform's grabber. It may keep connections and buffers from one grab to the next.
std::unique_ptr<ScreenGrabber> make_screen_grabber();

}  // namespace talvora::capture
