// Grabs the main display's pixels. The platform backend (src/<platform>/) provides the grabber,
// chosen for the session the library runs in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "image_downscale.hpp"
#include "jpeg_encoder.hpp"

namespace talvora::capture {

struct ScreenImage {
  const std::uint8_t* pixels;  // owned by the grabber, valid until its next grab
  ImageSize size;
  int stride;  // bytes per row
  PixelLayout layout;
};

// Why a grab failed: the line to log, and whether the desktop or the user refused the screenshot
// (a portal's request denied or cancelled), which the caller reports apart from a fault.
struct GrabFailure {
  GrabFailure() = default;
  GrabFailure(std::string text, bool was_refused = false)  // NOLINT: a line converts implicitly
      : line(std::move(text)), refused(was_refused) {}
  std::string line;
  bool refused = false;
};

class ScreenGrabber {
 public:
  ScreenGrabber() = default;
  virtual ~ScreenGrabber() = default;
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // The main display's image. On failure std::nullopt, with why in `failure`.
  virtual std::optional<ScreenImage> grab(GrabFailure& failure) = 0;
};

// The platform's grabber. It may keep connections and buffers from one grab to the next.
std::unique_ptr<ScreenGrabber> make_screen_grabber();

}  // namespace talvora::capture
