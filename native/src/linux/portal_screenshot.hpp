// A screenshot through the desktop portal's Screenshot interface
// (org.freedesktop.portal.Screenshot) on the D-Bus session bus, without any dialog
// (interactive=false).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "screen_grabber.hpp"

namespace talvora::capture {

// How long a screenshot request may take in all, from connecting to the bus to the Request
// object's Response: a portal that never answers must not hold the caller (a blocking executor's
// thread) for ever.
inline constexpr std::chrono::milliseconds kPortalAnswerLimit{25'000};

// The URI of the file the portal wrote, or why not: no bus, no portal, no Screenshot interface,
// refused or cancelled (access denied, Response code 1 or 2: marked refused), no answer within
// `limit`.
std::expected<std::string, GrabFailure> request_portal_screenshot(
    std::chrono::milliseconds limit = kPortalAnswerLimit);

}  // namespace talvora::capture
