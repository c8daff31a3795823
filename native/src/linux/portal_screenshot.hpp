// A screenshot through the desktop portal's Screenshot interface
// (org.freedesktop.portal.Screenshot) on the D-Bus session bus, without any dialog
// (interactive=false).
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace talvora::capture {

// How long a screenshot request may take in all, from connecting to the bus to the Request
// object's Response: a portal that never answers must not hold the caller (a blocking executor's
// thread) for ever.
inline constexpr std::chrono::milliseconds kPortalAnswerLimit{25'000};

// The URI of the file the portal wrote, or the line to log: no bus, no portal, no Screenshot
// interface, refused or cancelled (Response code 1 or 2), no answer within `limit`.
std::expected<std::string, std::string> request_portal_screenshot(
    std::chrono::milliseconds limit = kPortalAnswerLimit);

}  // namespace talvora::capture
