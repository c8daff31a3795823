// The screen through the desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast)
// with a persistent grant: the first request asks the user which monitor to share, the portal
// hands out a restore token (kept by screencast_token.hpp), and later requests that carry it
// start without any dialog. One screenshot is one portal session: opened, one frame read from
// its PipeWire stream, closed.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "linux/screenshot_file.hpp"
#include "screen_grabber.hpp"

namespace talvora::capture {

// Why the ScreenCast path gave no picture: `refused` when the user (or the desktop on the user's
// behalf) said no, which ends the screenshot; anything else means "try the Screenshot portal".
using ScreenCastFailure = GrabFailure;

// Fills `image` with one frame of the shared monitor, everything (bus, dialog, stream) within
// `limit`; the portal session is closed on every path.
std::expected<void, ScreenCastFailure> capture_through_screencast(DecodedImage& image,
                                                                  std::chrono::milliseconds limit);

}  // namespace talvora::capture
