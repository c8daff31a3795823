// ScreenGrabber for Wayland sessions: the desktop portal's ScreenCast first (one frame of the
// monitor the user agreed to share once), else its Screenshot and the file that wrote.
//
// The file is ours, not the user's: GNOME's portal puts it among the user's pictures, wlroots'
// at a fixed path under /tmp readable by everyone (/tmp/out.png). It is read, then deleted on
// every path, so that no copy of the screen outlives the call.
#include <gio/gio.h>

#include <mutex>

#include "linux/portal_screencast.hpp"
#include "linux/portal_screenshot.hpp"
#include "linux/screenshot_file.hpp"
#include "linux/session_screen_grabber.hpp"
#include "log_line.hpp"

namespace talvora::capture {

namespace {

// The file behind `uri`, deleted once read. False with the line to log in `error`.
bool take_file(const std::string& uri, std::string& bytes, std::string& error) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  char* contents = nullptr;
  gsize length = 0;
  GError* failure = nullptr;
  const bool read = g_file_load_contents(file, nullptr, &contents, &length, nullptr, &failure) != 0;
  if (read) {
    bytes.assign(contents, length);
    g_free(contents);
  } else {
    error = "Error: cannot read the screenshot portal's file " + uri + ": " + failure->message;
    g_clear_error(&failure);
  }
  g_file_delete(file, nullptr, nullptr);
  g_object_unref(file);
  return read;
}

class PortalScreenGrabber final : public ScreenGrabber {
 public:
  std::optional<ScreenImage> grab(GrabFailure& failure) override {
    std::string& error = failure.line;
    std::string bytes;
    {
      // One portal screenshot at a time in the process: backends write every picture to the same
      // path (wlroots' /tmp/out.png), so a second request could overwrite the first one's file,
      // or find it deleted, before it is read.
      static std::mutex one_at_a_time;
      std::lock_guard lock(one_at_a_time);
      // The user's no ends it there; any other failure (no ScreenCast, no stream, no frame)
      // leaves the Screenshot interface to try.
      const auto cast = capture_through_screencast(image_, kPortalAnswerLimit);
      if (cast) return ScreenImage{image_.pixels.data(), image_.size, image_.stride, image_.layout};
      if (cast.error().refused) {
        failure = cast.error();
        return std::nullopt;
      }
      log_line(cast.error().line + "; trying the Screenshot portal");
      const auto uri = request_portal_screenshot();
      if (!uri) {
        failure = uri.error();
        return std::nullopt;
      }
      if (!take_file(*uri, bytes, error)) return std::nullopt;
    }
    const std::span file(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!decode_screenshot_file(file, image_, error)) return std::nullopt;
    return ScreenImage{image_.pixels.data(), image_.size, image_.stride, image_.layout};
  }

 private:
  DecodedImage image_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_portal_screen_grabber() {
  return std::make_unique<PortalScreenGrabber>();
}

}  // namespace talvora::capture
