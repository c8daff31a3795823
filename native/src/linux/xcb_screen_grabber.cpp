// ScreenGrabber on X11 through XCB, whose errors arrive as values: Xlib's error handlers are
// process-wide and would fight the toolkit's in the application (or end the process).
// The area is the RandR primary monitor, else the whole root window. Pixels come through MIT-SHM
// (a 4K image in about 15 ms) and, where the server cannot share memory with us, through a plain
// GetImage (250 ms and more).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "base64.hpp"
#include "linux/session_screen_grabber.hpp"

namespace talvora::capture {

namespace {

struct Rect {
  int x, y, width, height;
};

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeDeleter>;

class XcbScreenGrabber final : public ScreenGrabber {
 public:
  XcbScreenGrabber() = default;
  ~XcbScreenGrabber() override { disconnect(); }

  std::optional<ScreenImage> grab(GrabFailure& failure) override;

 private:
  std::optional<ScreenImage> grab_once(std::string& error);
  bool connect(std::string& error);
  void disconnect();
  std::optional<PixelLayout> pixel_layout(const xcb_screen_t& screen, std::string& error) const;
  Rect main_display(const xcb_screen_t& screen);
  const std::uint8_t* grab_shared(const xcb_screen_t& screen, const Rect& area);
  const std::uint8_t* grab_plain(const xcb_screen_t& screen, const Rect& area);
  void release_segment();

  xcb_connection_t* connection = nullptr;
  std::string display_name;  // DISPLAY when connected
  int screen_number = 0;
  bool randr_monitors = false;  // the server has RandR 1.5 monitors
  bool shm_usable = false;      // the server has MIT-SHM and has not refused our memory

  // The shared-memory segment, kept for the next screenshot.
  std::uint8_t* segment = nullptr;
  std::size_t segment_size = 0;
  xcb_shm_seg_t segment_id = 0;

  ReplyPtr<xcb_get_image_reply_t> plain_image;  // the GetImage path's pixels
};

bool XcbScreenGrabber::connect(std::string& error) {
  const char* display = std::getenv("DISPLAY");
  const std::string wanted = display != nullptr ? display : "";
  if (connection != nullptr && xcb_connection_has_error(connection) == 0 &&
      wanted == display_name) {
    return true;
  }
  disconnect();
  display_name = wanted;
  {
    // xcb_connect reads the X authority file through libXau, whose XauFileName fills one static
    // buffer: two screenshots connecting at once (the second one's own pipeline) race on it.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    connection = xcb_connect(nullptr, &screen_number);
  }
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    connection = nullptr;
    error = "Error: xcb_connect returned nil";
    return false;
  }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  shm_usable = shm != nullptr && shm->present != 0;
  randr_monitors = false;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr != nullptr && randr->present != 0) {
    ReplyPtr<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    randr_monitors = version && (version->major_version > 1 ||
                                 (version->major_version == 1 && version->minor_version >= 5));
  }
  return true;
}

void XcbScreenGrabber::disconnect() {
  release_segment();
  plain_image.reset();
  if (connection != nullptr) xcb_disconnect(connection);
  connection = nullptr;
}

void XcbScreenGrabber::release_segment() {
  if (segment == nullptr) return;
  if (connection != nullptr && xcb_connection_has_error(connection) == 0) {
    xcb_shm_detach(connection, segment_id);
    xcb_flush(connection);
  }
  shmdt(segment);  // marked for removal when attached: this frees it
  segment = nullptr;
  segment_size = 0;
}

std::optional<PixelLayout> XcbScreenGrabber::pixel_layout(const xcb_screen_t& screen,
                                                          std::string& error) const {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  int bits_per_pixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen.root_depth) bits_per_pixel = it.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0 && !visual;
       xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen.root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if (visual != nullptr && bits_per_pixel == 32 &&
      setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
    if (visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
      return PixelLayout::bgrx;
    }
    if (visual->red_mask == 0xff && visual->green_mask == 0xff00 && visual->blue_mask == 0xff0000) {
      return PixelLayout::rgbx;
    }
  }
  error = "Error: unsupported X11 pixel format (depth " + std::to_string(screen.root_depth) + ", " +
          std::to_string(bits_per_pixel) + " bits per pixel)";
  return std::nullopt;
}

Rect XcbScreenGrabber::main_display(const xcb_screen_t& screen) {
  const Rect root{0, 0, screen.width_in_pixels, screen.height_in_pixels};
  if (!randr_monitors) return root;
  ReplyPtr<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, screen.root, 1), nullptr));
  if (!monitors) return root;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    if (it.data->primary == 0) continue;
    // Clipped to the root window, which GetImage requires.
    const int x0 = std::clamp<int>(it.data->x, 0, root.width);
    const int y0 = std::clamp<int>(it.data->y, 0, root.height);
    const int x1 = std::clamp<int>(it.data->x + it.data->width, 0, root.width);
    const int y1 = std::clamp<int>(it.data->y + it.data->height, 0, root.height);
    if (x1 > x0 && y1 > y0) return Rect{x0, y0, x1 - x0, y1 - y0};
  }
  return root;
}

const std::uint8_t* XcbScreenGrabber::grab_shared(const xcb_screen_t& screen, const Rect& area) {
  const std::size_t needed = static_cast<std::size_t>(area.width) * area.height * 4;
  if (segment_size < needed) {
    release_segment();
    const int id = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(connection);
    ReplyPtr<xcb_generic_error_t> refused(
        xcb_request_check(connection, xcb_shm_attach_checked(connection, seg, id, 0)));
    shmctl(id, IPC_RMID, nullptr);  // gone for good once both sides have detached
    if (refused) {
      shmdt(address);
      shm_usable = false;  // a server on another machine or in another IPC namespace
      return nullptr;
    }
    segment = static_cast<std::uint8_t*>(address);
    segment_size = needed;
    segment_id = seg;
  }
  ReplyPtr<xcb_generic_error_t> failure;
  xcb_generic_error_t* raw_failure = nullptr;
  ReplyPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      connection,
      xcb_shm_get_image(connection, screen.root, static_cast<std::int16_t>(area.x),
                        static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                        static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment_id, 0),
      &raw_failure));
  failure.reset(raw_failure);
  if (!reply) {
    release_segment();
    shm_usable = false;
    return nullptr;
  }
  return segment;
}

const std::uint8_t* XcbScreenGrabber::grab_plain(const xcb_screen_t& screen, const Rect& area) {
  plain_image.reset();
  xcb_generic_error_t* raw_failure = nullptr;
  plain_image.reset(xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root,
                    static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                    static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                    ~0u),
      &raw_failure));
  std::free(raw_failure);
  if (!plain_image) return nullptr;
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(plain_image.get()));
  if (length < static_cast<std::size_t>(area.width) * area.height * 4) return nullptr;
  return xcb_get_image_data(plain_image.get());
}

std::optional<ScreenImage> XcbScreenGrabber::grab(GrabFailure& failure) {
  std::string& error = failure.line;
  // A kept connection may have broken since the last screenshot (the X server restarted), which
  // shows only once it is used: then try once more on a fresh one.
  const bool reused = connection != nullptr;
  auto image = grab_once(error);
  if (!image && reused && connection != nullptr && xcb_connection_has_error(connection) != 0) {
    disconnect();
    image = grab_once(error);
  }
  return image;
}

std::optional<ScreenImage> XcbScreenGrabber::grab_once(std::string& error) {
  if (!connect(error)) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || screens.data == nullptr) {
    error = "Error: xcb_setup_roots_iterator returned nil";
    return std::nullopt;
  }
  const xcb_screen_t& screen = *screens.data;
  const auto layout = pixel_layout(screen, error);
  if (!layout) return std::nullopt;
  const Rect area = main_display(screen);

  const std::uint8_t* pixels = shm_usable ? grab_shared(screen, area) : nullptr;
  if (pixels == nullptr) pixels = grab_plain(screen, area);
  if (pixels == nullptr) {
    error = "Error: xcb_get_image returned nil";
    return std::nullopt;
  }
  return ScreenImage{pixels, {area.width, area.height}, area.width * 4, *layout};
}

}  // namespace

std::unique_ptr<ScreenGrabber> make_x11_screen_grabber() {
  return std::make_unique<XcbScreenGrabber>();
}

}  // namespace talvora::capture
