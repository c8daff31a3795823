// Grabs the main display's pixels. The platform backend (src/<platform>/) implements it.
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
  ScreenGrabber();
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // The main display's image. On failure std::nullopt, with the line to log in `error`.
  std::optional<ScreenImage> grab(std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::capture
