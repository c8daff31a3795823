// Screenshots of Xvfb screens with known content: size rule, content, base64 form, failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "capture_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"
#include "talvora/capture.h"

namespace talvora::test {
namespace {

// 16 x 9 blocks match the 16:9 screens most cases use, so at 1920x1080 each block is 120 x 120
// pixels.
constexpr int kColumns = 16;
constexpr int kRows = 9;

struct Rgb {
  int r, g, b;
};

// Distinct, saturated-enough colours whose channels all differ, so a swapped channel order or a
// shifted block shows.
Rgb block_colour(int column, int row) {
  // Each channel is a different mix of column and row, modulo 256: block (0, 0) is (40, 90, 160)
  // and block (1, 0) is (93, 107, 5).
  return {(column * 53 + row * 29 + 40) % 256, (column * 17 + row * 71 + 90) % 256,
          (column * 101 + row * 13 + 160) % 256};
}

// Paints the root window with a kColumns x kRows grid of block_colour blocks.
void paint_grid(const std::string& display, int width, int height) {
  // Painting uses a connection of its own, closed before returning, so nothing stays open when the
  // library takes its screenshot.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const Rgb colour = block_colour(column, row);
      const uint32_t pixel = uint32_t(colour.r) << 16 | uint32_t(colour.g) << 8 | colour.b;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
      // Block edges come from integer division, so the blocks tile the screen with no gap. At
      // width 2148, columns 0 to 2 are 134 pixels wide and column 3 is 135.
      const int x0 = column * width / kColumns, x1 = (column + 1) * width / kColumns;
      const int y0 = row * height / kRows, y1 = (row + 1) * height / kRows;
      // X rectangles take 16-bit coordinates; the screens used here, at most 3840 wide, fit.
      const xcb_rectangle_t rect{int16_t(x0), int16_t(y0), uint16_t(x1 - x0), uint16_t(y1 - y0)};
      xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
    }
  }
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: drawn
  xcb_disconnect(c);
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    // Rows are width * 3 bytes, red first, as tjDecompress2 writes them with TJPF_RGB.
    const uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Checks the text is plain standard base64 and decodes the JPEG inside.
Decoded decode(const uint8_t* text, int32_t length) {
  Decoded out;
  // Standard base64 with padding always has a multiple of 4 characters.
  EXPECT_EQ(length % 4, 0);
  for (int32_t i = 0; i < length; ++i) {
    const char c = char(text[i]);
    const bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    // '=' may only be one of the last two characters.
    const bool padding = c == '=' && i >= length - 2;
    if (!alphabet && !padding) {
      ADD_FAILURE() << "byte " << i << " is " << int(c);
      return out;
    }
  }
  std::vector<uint8_t> jpeg(std::size_t(length) / 4 * 3);
  // EVP_DecodeBlock also counts the bytes that padding stands for, so one byte per trailing '=' is
  // taken off. For example, 8 characters ending in '==' decode to 6 bytes and are cut to 4.
  const int decoded = EVP_DecodeBlock(jpeg.data(), text, length);
  EXPECT_GT(decoded, 0);
  jpeg.resize(std::size_t(decoded) - (length >= 1 && text[length - 1] == '=') -
              (length >= 2 && text[length - 2] == '='));
  tjhandle tj = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  // The header gives the size the pixel buffer needs. The pitch of 0 passed below means rows of
  // width * 3 bytes.
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                          &colourspace) == 0) {
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                            TJPF_RGB, 0),
              0);
  } else {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(tj);
  }
  tjDestroy(tj);
  return out;
}

// A rectangle of the screen, in screen pixels.
struct Area {
  int x, y, width, height;
};

// The image shows `area` of a screen painted by paint_grid: every block centre inside the area,
// averaged over a small patch, has the block's colour.
void expect_grid(const Decoded& image, int screen_width, int screen_height, Area area) {
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      // The block's centre in the area's coordinates. Block (0, 0) of a 1920x1080 screen sits at
      // (60, 60); for the right monitor of the 3000x1000 test, area.x = 1000 moves every centre
      // 1000 to the left.
      const double cx = (column + 0.5) * screen_width / kColumns - area.x;
      const double cy = (row + 0.5) * screen_height / kRows - area.y;
      // Centres outside the area, or within 3 pixels of its edge, are skipped, so only blocks the
      // image shows are checked, with room left for the 5x5 patch.
      if (cx < 3 || cy < 3 || cx > area.width - 3 || cy > area.height - 3) continue;
      // Screen-to-image mapping: on a 3840x2160 screen, block (0, 0)'s centre (120, 120) becomes
      // (60, 60) in the 1920x1080 image.
      const int x = int(cx * image.width / area.width);
      const int y = int(cy * image.height / area.height);
      int r = 0, g = 0, b = 0;
      // A 5x5 average smooths JPEG noise and scaling blur before the comparison, which allows 12
      // levels per channel.
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const Rgb p = image.at(x + dx, y + dy);
          r += p.r, g += p.g, b += p.b;
        }
      }
      const Rgb want = block_colour(column, row);
      SCOPED_TRACE(testing::Message() << "block " << column << "," << row);
      EXPECT_NEAR(r / 25.0, want.r, 12);
      EXPECT_NEAR(g / 25.0, want.g, 12);
      EXPECT_NEAR(b / 25.0, want.b, 12);
    }
  }
}

struct ScreenCase {
  int width, height;
  int expected_width, expected_height;
};

class ScreenCaptureTest : public ::testing::TestWithParam<ScreenCase> {};

// Paints the grid, takes one screenshot through the public API, then checks the decoded JPEG's
// size against the size rule and its content block by block.
TEST_P(ScreenCaptureTest, CapturesTheScreenScaledToAtMost1920Wide) {
  const ScreenCase& screen = GetParam();
  XvfbServer xvfb(screen.width, screen.height);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_grid(xvfb.display(), screen.width, screen.height);

  uint8_t* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_OK);
  ASSERT_NE(text, nullptr);
  const Decoded image = decode(text, length);
  // The buffer is freed as soon as it is decoded, before the assertions that may end the test.
  tv_free_buffer(text);
  ASSERT_EQ(image.width, screen.expected_width);
  ASSERT_EQ(image.height, screen.expected_height);

  expect_grid(image, screen.width, screen.height, {0, 0, screen.width, screen.height});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ScreenCaptureTest,
    ::testing::Values(ScreenCase{3840, 2160, 1920, 1080}, ScreenCase{1920, 1080, 1920, 1080},
                      ScreenCase{1921, 1081, 1920, 1080}, ScreenCase{2148, 1208, 1919, 1079}),
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

// A screenshot that must fail with `status`, the out-parameters untouched.
void expect_failure_leaving_out_parameters_alone(int32_t status = TV_CAPTURE_FAILED) {
  // The sentinel is only compared, never dereferenced: the pointer and the length of -42 must come
  // back as they went in.
  auto* const sentinel = reinterpret_cast<uint8_t*>(0x5a5a);
  uint8_t* text = sentinel;
  int32_t length = -42;
  EXPECT_EQ(tv_capture_screen(&text, &length), status);
  EXPECT_EQ(text, sentinel);
  EXPECT_EQ(length, -42);
}

TEST(ScreenCaptureFailure, WithoutADisplayFailsAndLeavesTheOutParametersAlone) {
  StderrCapture log;
  // DISPLAY is saved first and put back at the end, so later tests in this process still have it.
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  expect_failure_leaving_out_parameters_alone();
  EXPECT_TRUE(log.contains("Error: xcb_connect returned nil\n"));
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

// Two monitors over one 3000x1000 root. Only the one marked primary with '*' is captured: the
// right one, 2000x1000 at x = 1000.
TEST(ScreenCaptureMonitors, CapturesOnlyThePrimaryMonitor) {
  XvfbServer xvfb(3000, 1000);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_grid(xvfb.display(), 3000, 1000);
  // The geometry reads width/mm x height/mm + x + y, and 'none' ties no output to the monitor.
  ASSERT_EQ(
      run_command({"xrandr", "--setmonitor", "left", "1000/260x1000/260+0+0", "none"}).exit_code,
      0);
  ASSERT_EQ(run_command({"xrandr", "--setmonitor", "*right", "2000/520x1000/260+1000+0", "none"})
                .exit_code,
            0);
  uint8_t* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_OK);
  const Decoded image = decode(text, length);
  tv_free_buffer(text);
  ASSERT_EQ(image.width, 1920);  // 2000 wide: scaled
  // 2000x1000 scaled to 1920 wide gives a height of 1000 * 1920 / 2000 = 960.
  ASSERT_EQ(image.height, 960);
  // Block centres in the left 1000 pixels fall outside the area and are skipped.
  expect_grid(image, 3000, 1000, {1000, 0, 2000, 1000});
}

TEST(ScreenCaptureConcurrency, SimultaneousScreenshotsBothSucceed) {
  XvfbServer xvfb(1280, 720);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_grid(xvfb.display(), 1280, 720);
  // Four threads take five screenshots each, all of the same painted screen; each keeps only its
  // last text.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    threads.emplace_back([&text] {
      for (int i = 0; i < 5; ++i) {
        uint8_t* buffer = nullptr;
        int32_t length = 0;
        // A failure leaves the thread's text empty, which the check below reports.
        if (tv_capture_screen(&buffer, &length) != TV_CAPTURE_OK) return;
        text.assign(reinterpret_cast<char*>(buffer), std::size_t(length));
        tv_free_buffer(buffer);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The screen did not change: every thread got the same, complete image.
  for (const auto& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, texts[0]);
  }
}

TEST(ScreenCaptureFailure, ARestartedXServerIsPickedUpOnTheNextScreenshot) {
  // Each round starts its own Xvfb and drops it at the end of the loop body, so the second
  // screenshot is taken after the first server has gone.
  for (int round = 0; round < 2; ++round) {
    XvfbServer xvfb(640, 480);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    uint8_t* text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_OK) << "round " << round;
    EXPECT_EQ(decode(text, length).width, 640);
    tv_free_buffer(text);
  }
}

// ---------------------------------------------------------------------------------------------
// Wayland sessions: the desktop portal. A stand-in portal on a private bus answers the way the
// real one does (the request object's path follows handle_token; a Response signal carries the
// outcome), or misbehaves on purpose.

// The X11 tests above run as in an X11 session, whatever session the developer runs them in.
struct X11Session final : ::testing::Environment {
  // SetUp of a global environment runs once, before the first test; the Wayland tests below set
  // their session through ScopedEnv.
  void SetUp() override {
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
};
// Registering during static initialisation puts the environment in place before the tests run, and
// googletest takes ownership of it.
const auto* const x11_session = ::testing::AddGlobalTestEnvironment(new X11Session);

// The stand-in: python3-gi. Modes: png (a grid picture), jpeg, cancel (Response 1), end
// (Response 2), silent (never answers), other-handle (answers on a path of its own, as portals
// before 0.9 did), no-screenshot (the portal object without the Screenshot interface), garbage
// (a file that is no picture). It logs what it was asked and refuses (Response 2) a request that
// is interactive or has no handle_token.
constexpr const char* kPortalStandIn = R"PY(
import os, struct, sys, zlib
from gi.repository import Gio, GLib

mode, folder, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
PORTAL = "/org/freedesktop/portal/desktop"
SHOT = "org.freedesktop.portal.Screenshot"
REQUEST = "org.freedesktop.portal.Request"
NODE = Gio.DBusNodeInfo.new_for_xml(f"""<node>
<interface name="{SHOT}"><method name="Screenshot"><arg type="s" direction="in"/>
<arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method></interface>
<interface name="{REQUEST}"><method name="Close"/></interface>
<interface name="org.freedesktop.portal.Settings"><method name="ReadAll">
<arg type="as" direction="in"/><arg type="a{{sa{{sv}}}}" direction="out"/></method></interface>
</node>""")

def log(line):
    print(line, flush=True)

def colour(column, row):
    return ((column * 53 + row * 29 + 40) % 256, (column * 17 + row * 71 + 90) % 256,
            (column * 101 + row * 13 + 160) % 256)

def grid_rows():
    rows = []
    for y in range(height):
        row = y * 9 // height
        line = bytearray()
        for column in range(16):
            x0, x1 = column * width // 16, (column + 1) * width // 16
            line += bytes(colour(column, row)) * (x1 - x0)
        rows.append(bytes(line))
    return rows

def png_bytes():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in grid_rows())
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))

def picture():
    path = os.path.join(folder, "Screenshot." + ("jpg" if mode == "jpeg" else "png"))
    if mode == "jpeg":
        ppm = os.path.join(folder, "grid.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height) + b"".join(grid_rows()))
        os.system(f"convert {ppm} -quality 95 {path}")
        os.remove(ppm)
    else:
        with open(path, "wb") as f:
            f.write(b"not a picture" if mode == "garbage" else png_bytes())
    return path

def on_call(conn, sender, path, interface, method, params, invocation):
    if interface == REQUEST:
        log(f"close {path}")
        invocation.return_value(None)
        return
    if interface != SHOT:
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({},)))
        return
    parent, options = params.unpack()
    token, interactive = options.get("handle_token"), options.get("interactive")
    log(f"screenshot token={token} interactive={interactive}")
    handle = f"{PORTAL}/request/{sender[1:].replace('.', '_')}/{token}"
    if mode == "other-handle":
        handle = f"{PORTAL}/request/elsewhere/1"
    conn.register_object(handle, NODE.interfaces[1], on_call)
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if mode == "silent":
        return
    def respond():
        code, results = {"cancel": 1, "end": 2}.get(mode, 0), {}
        if code == 0:
            results["uri"] = GLib.Variant("s", GLib.filename_to_uri(picture()))
        if interactive is not False or not token:
            code = 2
        conn.emit_signal(None, handle, REQUEST, "Response", GLib.Variant("(ua{sv})", (code, results)))
        log(f"response {code}")
    GLib.timeout_add(50, respond)

def on_bus(conn, name):
    interfaces = [NODE.interfaces[2]] if mode == "no-screenshot" else [NODE.interfaces[0]]
    for interface in interfaces:
        conn.register_object(PORTAL, interface, on_call)

Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", 0, on_bus,
                 lambda conn, name: log("ready"), lambda conn, name: sys.exit(1))
GLib.MainLoop().run()
)PY";

// A private session bus (no service activation: nothing but what the test starts), the stand-in
// portal on it in `mode` (none: no portal), and a Wayland session in the environment.
class PortalSession {
 public:
  // Order matters here. The bus is started and its socket awaited, then the environment points
  // this process at it, and only then is the Python portal spawned, because it claims its name on
  // the session bus.
  explicit PortalSession(const std::string& mode, int width = 1280, int height = 720)
      : pictures_(dir_.path() / "pictures") {
    std::filesystem::create_directory(pictures_);
    const auto socket = dir_.path() / "bus";
    // A session bus that lets any name be owned and any message be sent, so the portal script can
    // take the desktop portal's well-known name.
    write_file(dir_.path() / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig>"
               "<type>session</type><listen>unix:path=" +
                   socket.string() +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                   "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                   "</busconfig>");
    bus_ = ScopedProcess::spawn(
        {"dbus-daemon", "--nofork", "--config-file=" + (dir_.path() / "bus.conf").string()});
    // The socket file appears once dbus-daemon listens; before that, nothing can connect.
    if (!eventually([&] { return std::filesystem::exists(socket); })) {
      throw std::runtime_error("dbus-daemon did not start");
    }
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    env_.set("WAYLAND_DISPLAY", "wayland-test");
    // With DISPLAY unset, a screenshot cannot go through X11, so a success can only come from the
    // portal.
    env_.set("DISPLAY", std::nullopt);  // an X11 grab cannot stand in for the portal
    // "none" leaves the bus with no portal on it, for the failure where no portal answers.
    if (mode == "none") return;
    write_file(dir_.path() / "portal.py", kPortalStandIn);
    SpawnOptions options;
    // The portal's printed lines (ready, each request, each response) land in this file, which
    // log() reads.
    options.output_file = log_path().string();
    portal_ =
        ScopedProcess::spawn({"/usr/bin/python3", (dir_.path() / "portal.py").string(), mode,
                              pictures_.string(), std::to_string(width), std::to_string(height)},
                             options);
    // 'ready' is printed only once the name is owned, so screenshots taken after this reach the
    // portal.
    if (!eventually([&] { return log().find("ready") != std::string::npos; })) {
      throw std::runtime_error("the stand-in portal did not start: " + log());
    }
  }

  std::string log() const {
    // The file may not exist before the portal has written anything; that reads as an empty log.
    return std::filesystem::exists(log_path()) ? read_file(log_path()) : "";
  }
  // Files the portal wrote that are still there.
  std::size_t pictures_left() const {
    // Counts the directory's entries: each picture the portal wrote must already have been
    // deleted.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(pictures_),
                                                  std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path log_path() const { return dir_.path() / "portal.log"; }

  // Members are built top to bottom and destroyed in reverse. dir_ exists before pictures_ is
  // derived from it, and the processes stop and the environment is restored before the directory
  // goes.
  TempDir dir_;
  std::filesystem::path pictures_;
  ScopedEnv env_;
  ScopedProcess bus_;
  ScopedProcess portal_;
};

struct PortalPictureCase {
  const char* mode;
  int width, height;
  int expected_width, expected_height;
};

class PortalScreenshotTest : public ::testing::TestWithParam<PortalPictureCase> {};

// The portal's picture goes the X11 path's way (size rule, JPEG, base64) and its file is gone.
TEST_P(PortalScreenshotTest, TheDesktopPortalsPictureIsTheScreenshotAndItsFileIsDeleted) {
  const PortalPictureCase& c = GetParam();
  // The portal draws the same grid as paint_grid at the case's size, as a PNG or, through convert,
  // as a JPEG.
  PortalSession portal(c.mode, c.width, c.height);
  StderrCapture log;
  uint8_t* text = nullptr;
  int32_t length = 0;
  // On failure, the library's stderr is printed with the assertion.
  ASSERT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_OK) << log.text();
  const Decoded image = decode(text, length);
  tv_free_buffer(text);
  ASSERT_EQ(image.width, c.expected_width);
  ASSERT_EQ(image.height, c.expected_height);
  expect_grid(image, c.width, c.height, {0, 0, c.width, c.height});
  // The Python portal logs its booleans as True and False; the request must ask for a
  // non-interactive screenshot, or the portal answers 2.
  EXPECT_NE(portal.log().find("interactive=False"), std::string::npos) << portal.log();
  // 'response 0' means the portal sent the picture.
  EXPECT_NE(portal.log().find("response 0"), std::string::npos) << portal.log();
  EXPECT_EQ(portal.pictures_left(), 0u);
}

// 2560x1440 scales to 1920x1080 and 1280x720 stays as it is. other-handle answers on a request
// path that does not follow handle_token. The JPEG case repeats the 2148x1208 truncation.
INSTANTIATE_TEST_SUITE_P(Pictures, PortalScreenshotTest,
                         ::testing::Values(PortalPictureCase{"png", 2560, 1440, 1920, 1080},
                                           PortalPictureCase{"png", 1280, 720, 1280, 720},
                                           PortalPictureCase{"other-handle", 1280, 720, 1280, 720},
                                           PortalPictureCase{"jpeg", 2148, 1208, 1919, 1079}),
                         [](const auto& info) {
                           // googletest names allow only letters, digits and underscores, so the
                           // hyphen is dropped.
                           std::string name = info.param.mode;
                           std::erase(name, '-');
                           return name + std::to_string(info.param.width);
                         });

// The stand-in writes every picture to the same path, as wlroots' backend does: simultaneous
// screenshots must not take each other's file.
TEST(PortalScreenshotConcurrency, SimultaneousScreenshotsThroughThePortalAllSucceed) {
  // All four requests get their picture written under the same file name in the pictures folder.
  PortalSession portal("png", 640, 360);
  std::vector<int> widths(4);
  std::vector<std::thread> threads;
  for (int& width : widths) {
    threads.emplace_back([&width] {
      uint8_t* text = nullptr;
      int32_t length = 0;
      // A failed screenshot leaves the width at 0, which fails the check below.
      if (tv_capture_screen(&text, &length) != TV_CAPTURE_OK) return;
      width = decode(text, length).width;
      tv_free_buffer(text);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int width : widths) EXPECT_EQ(width, 640);
  // Every one of the shared files must be gone once all four threads are done.
  EXPECT_EQ(portal.pictures_left(), 0u);
}

struct PortalFailureCase {
  const char* mode;
  const char* logged;
  int32_t status = TV_CAPTURE_FAILED;  // refusals are told apart from faults
};

class PortalScreenshotFailure : public ::testing::TestWithParam<PortalFailureCase> {};

TEST_P(PortalScreenshotFailure, FailsWithALineSayingWhyAndLeavesTheOutParametersAlone) {
  PortalSession portal(GetParam().mode);
  StderrCapture log;
  expect_failure_leaving_out_parameters_alone(GetParam().status);
  EXPECT_TRUE(log.contains(GetParam().logged)) << log.text();
  // This holds for garbage as well: the file that is no picture must be removed too.
  EXPECT_EQ(portal.pictures_left(), 0u);
}

// cancel and end send Response 1 and 2 and report TV_CAPTURE_REFUSED. none, no-screenshot and
// garbage are faults and report TV_CAPTURE_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PortalScreenshotFailure,
    ::testing::Values(
        PortalFailureCase{"cancel", "Error: screenshot refused: the user cancelled or denied",
                          TV_CAPTURE_REFUSED},
        PortalFailureCase{"end",
                          "Error: screenshot refused: the desktop ended the screenshot "
                          "request without a picture (denied or cancelled)",
                          TV_CAPTURE_REFUSED},
        PortalFailureCase{"none", "Error: no desktop portal on the session bus"},
        PortalFailureCase{"no-screenshot", "Error: the desktop portal offers no Screenshot"},
        PortalFailureCase{"garbage", "Error: the screenshot file is neither PNG nor JPEG"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

// A portal that takes the request and never answers: the call ends at its time limit, and the
// request is withdrawn.
TEST(PortalScreenshotTimeout, APortalThatNeverAnswersEndsTheCallAtItsLimitAndIsToldToClose) {
  // silent registers the request object but never emits Response.
  PortalSession portal("silent");
  StderrCapture log;
  uint8_t* text = nullptr;
  int32_t length = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_FAILED);
  // The log names a 25 s limit; 60 s leaves room and still catches a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(
      log.contains("Error: the desktop portal did not answer the screenshot request "
                   "within 25 s"))
      << log.text();
  // The portal logs 'close <path>' when Request.Close arrives. That can happen after the call has
  // returned, hence the wait.
  EXPECT_TRUE(eventually([&] { return portal.log().find("close ") != std::string::npos; }))
      << portal.log();
}

// The backend follows the session from one screenshot to the next, and says which it uses once
// per change.
TEST(ScreenshotSession, TheSessionPicksTheBackendAndEachChangeIsLoggedOnce) {
  XvfbServer xvfb(640, 480);
  ScopedEnv x11{{"DISPLAY", xvfb.display()}, {"XDG_SESSION_TYPE", "x11"}};
  // Returns the screenshot's width, or 0 when it failed.
  const auto take = [] {
    uint8_t* text = nullptr;
    int32_t length = 0;
    const int32_t status = tv_capture_screen(&text, &length);
    const int width = status == TV_CAPTURE_OK ? decode(text, length).width : 0;
    tv_free_buffer(text);
    return width;
  };
  ASSERT_EQ(take(), 640);  // from here on, the last session announced is X11
  // Stderr is captured only from here, so the first X11 announcement is not counted and each count
  // below stands for one change.
  StderrCapture log;
  {
    // The portal session sets WAYLAND_DISPLAY=wayland-test and unsets DISPLAY; two screenshots in
    // a row must announce the change only once.
    PortalSession portal("png", 800, 600);
    EXPECT_EQ(take(), 800);
    EXPECT_EQ(take(), 800);
  }
  // Leaving the block restores the X11 environment, so this screenshot is 640 wide again and
  // announces X11.
  EXPECT_EQ(take(), 640);
  {
    // Wayland by XDG_SESSION_TYPE alone, even with DISPLAY still set, and a bus address that leads
    // nowhere. The screenshot fails, and the announcement names only XDG_SESSION_TYPE.
    ScopedEnv wayland{{"XDG_SESSION_TYPE", "wayland"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    EXPECT_EQ(take(), 0);
    EXPECT_TRUE(log.contains("Error: cannot connect to the D-Bus session bus")) << log.text();
  }
  // Three changes, X11 to Wayland, back to X11, then to Wayland again, each announced exactly
  // once.
  EXPECT_EQ(log.count("Screenshots: Wayland session (WAYLAND_DISPLAY=wayland-test), through "
                      "the desktop portal"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("Screenshots: X11 session (no WAYLAND_DISPLAY, XDG_SESSION_TYPE=x11), "
                      "through the X11 root window"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("Screenshots: Wayland session (XDG_SESSION_TYPE=wayland)"), 1u) << log.text();
}

// ---------------------------------------------------------------------------------------------
// The portal's ScreenCast, tried before its Screenshot: a real PipeWire daemon (with WirePlumber,
// which links the streams) in a runtime directory of its own, fed SMPTE bars by GStreamer, and a
// stand-in portal that hands out its node and a descriptor connected to it.

// The stand-in: python3-gi. Modes: cast (shares the bars), no-frame (shares a node whose producer
// is stopped), refuse-select (Response 2 to SelectSources), refuse-start (Response 1 to Start),
// fail-start (Response 2 to Start, as xdg-desktop-portal-wlr answers when it cannot stream the
// screen), reject-token (a D-Bus error for a SelectSources that carries a restore token),
// no-screencast (only the Screenshot interface). Its Screenshot always answers with a 64x48 green
// picture. It logs what it was asked, and answers a call naming no session of its own with an
// error.
constexpr const char* kScreenCastStandIn = R"PY(
import json, os, socket, subprocess, sys, time
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib

mode, runtime, folder = sys.argv[1], sys.argv[2], sys.argv[3]
PORTAL = "/org/freedesktop/portal/desktop"
CAST = "org.freedesktop.portal.ScreenCast"
SHOT = "org.freedesktop.portal.Screenshot"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
NODE = Gio.DBusNodeInfo.new_for_xml(f"""<node>
<interface name="{CAST}">
<method name="CreateSession"><arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method>
<method name="SelectSources"><arg type="o" direction="in"/><arg type="a{{sv}}" direction="in"/>
<arg type="o" direction="out"/></method>
<method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
<arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method>
<method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{{sv}}" direction="in"/>
<arg type="h" direction="out"/></method>
<property name="version" type="u" access="read"/>
<property name="AvailableSourceTypes" type="u" access="read"/>
<property name="AvailableCursorModes" type="u" access="read"/></interface>
<interface name="{SHOT}"><method name="Screenshot"><arg type="s" direction="in"/>
<arg type="a{{sv}}" direction="in"/><arg type="o" direction="out"/></method></interface>
<interface name="{REQUEST}"><method name="Close"/></interface>
<interface name="{SESSION}"><method name="Close"/></interface>
</node>""")
CAST_INFO, SHOT_INFO, REQUEST_INFO, SESSION_INFO = NODE.interfaces
sessions, issued = {}, [0]

def log(line):
    print(line, flush=True)

def node_ids():
    dump = subprocess.run(["pw-dump"], capture_output=True, env=dict(os.environ, XDG_RUNTIME_DIR=runtime)).stdout
    return {o["info"]["props"].get("node.name"): o["id"] for o in json.loads(dump or b"[]")
            if o.get("type", "").endswith("Node") and o.get("info")}

nodes = {}
for _ in range(600):
    nodes = node_ids()
    if "talvora-test-screen" in nodes and (mode != "no-frame" or "talvora-test-stalled" in nodes):
        break
    time.sleep(0.1)

def sender_element(sender):
    return sender[1:].replace(".", "_")

def respond_later(conn, sender, token, invocation, code, results):
    handle = f"{PORTAL}/request/{sender_element(sender)}/{token}"
    conn.register_object(handle, REQUEST_INFO, on_call)
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    def respond():
        conn.emit_signal(None, handle, REQUEST, "Response", GLib.Variant("(ua{sv})", (code, results)))
        log(f"response {code}")
    GLib.timeout_add(50, respond)

def fail(invocation, why):
    log(f"error {why}")
    invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", why)

def on_call(conn, sender, path, interface, method, params, invocation):
    if interface in (REQUEST, SESSION):
        log(f"{'session' if interface == SESSION else 'request'}-close {path}")
        sessions.pop(path, None)
        invocation.return_value(None)
        return
    if interface == SHOT:
        log("screenshot")
        picture = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 64, 48)
        picture.fill(0x20a040ff)
        file = os.path.join(folder, "shot.png")
        picture.savev(file, "png", [], [])
        _, options = params.unpack()
        respond_later(conn, sender, options["handle_token"], invocation, 0,
                      {"uri": GLib.Variant("s", GLib.filename_to_uri(file))})
        return
    args = params.unpack()
    options = args[-1]
    token = options.get("handle_token")
    if not token:
        return fail(invocation, "no handle_token")
    if method == "CreateSession":
        session_token = options.get("session_handle_token")
        if not session_token:
            return fail(invocation, "no session_handle_token")
        session = f"{PORTAL}/session/{sender_element(sender)}/{session_token}"
        conn.register_object(session, SESSION_INFO, on_call)
        sessions[session] = True
        log(f"create {session}")
        return respond_later(conn, sender, token, invocation, 0,
                             {"session_handle": GLib.Variant("s", session)})
    if method != "OpenPipeWireRemote" and args[0] not in sessions:
        return fail(invocation, f"{method}: unknown session {args[0]}")
    if method == "SelectSources":
        restore = options.get("restore_token")
        log(f"select types={options.get('types')} multiple={options.get('multiple')} "
            f"cursor={options.get('cursor_mode')} persist={options.get('persist_mode')} token={restore}")
        if mode == "reject-token" and restore is not None:
            return fail(invocation, "unknown restore token")
        return respond_later(conn, sender, token, invocation, 2 if mode == "refuse-select" else 0, {})
    if method == "Start":
        log(f"start parent={args[1]!r}")
        if mode in ("refuse-start", "fail-start"):
            return respond_later(conn, sender, token, invocation, 1 if mode == "refuse-start" else 2, {})
        issued[0] += 1
        node = nodes["talvora-test-stalled" if mode == "no-frame" else "talvora-test-screen"]
        log(f"issued token-{issued[0]} for node {node}")
        return respond_later(conn, sender, token, invocation, 0, {
            "streams": GLib.Variant("a(ua{sv})", [(node, {"source_type": GLib.Variant("u", 1)})]),
            "restore_token": GLib.Variant("s", f"token-{issued[0]}")})

def on_remote(conn, sender, path, interface, method, params, invocation):
    if method != "OpenPipeWireRemote":
        return on_call(conn, sender, path, interface, method, params, invocation)
    if params.unpack()[0] not in sessions:
        return fail(invocation, "OpenPipeWireRemote: unknown session")
    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    remote.connect(os.path.join(runtime, "pipewire-0"))
    fds = Gio.UnixFDList.new()
    fds.append(remote.fileno())
    remote.close()
    log("remote")
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

def on_property(conn, sender, path, interface, name):
    return GLib.Variant("u", {"version": 4, "AvailableSourceTypes": 7, "AvailableCursorModes": 7}[name])

def on_bus(conn, name):
    if mode != "no-screencast":
        conn.register_object(PORTAL, CAST_INFO, on_remote, on_property)
    conn.register_object(PORTAL, SHOT_INFO, on_call)

Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", 0, on_bus,
                 lambda conn, name: log(f"ready {nodes}"), lambda conn, name: sys.exit(1))
GLib.MainLoop().run()
)PY";

// PipeWire, WirePlumber and the producers in a runtime directory of their own, the stand-in on
// the private bus of a PortalSession without a portal, and the token kept under a state
// directory of the test's.
class ScreenCastDesktop {
 public:
  // The 2560x1440 bars scale to 1920x1080, as a screen of that size would.
  static constexpr int kWidth = 2560, kHeight = 1440;

  // The PortalSession member provides the private bus and the Wayland environment, with no portal
  // of its own; this class then starts the ScreenCast portal on that bus.
  explicit ScreenCastDesktop(const std::string& mode) : bus_("none") {
    const auto runtime = dir_.path() / "runtime";
    std::filesystem::create_directories(runtime);
    // Owner-only, as the XDG base directory rules ask of a runtime directory.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The library keeps its restore token under XDG_STATE_HOME, so that variable points at this
    // test's state directory.
    env_.set("XDG_STATE_HOME", state().string());
    const auto spawn = [&](const std::vector<std::string>& argv, const std::string& name) {
      SpawnOptions options;
      // The daemons and producers get a home, config and state of their own, kept apart from the
      // library's state directory.
      options.env = {{"XDG_RUNTIME_DIR", runtime.string()},
                     {"HOME", dir_.path().string()},
                     {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                     {"XDG_STATE_HOME", (dir_.path() / "daemon-state").string()}};
      options.output_file = (dir_.path() / (name + ".log")).string();
      return ScopedProcess::spawn(argv, options);
    };
    pipewire_ = spawn({"pipewire"}, "pipewire");
    // pipewire-0 is the socket that WirePlumber, the producers and the portal's OpenPipeWireRemote
    // connect to.
    if (!eventually([&] { return std::filesystem::exists(runtime / "pipewire-0"); })) {
      throw std::runtime_error("pipewire did not start");
    }
    wireplumber_ = spawn({"wireplumber"}, "wireplumber");
    const auto producer = [&](const std::string& name, int width, int height) {
      // SMPTE bars in BGRx at 5 frames a second, offered as a Video/Source node under the given
      // name, which the portal script looks up through pw-dump.
      return spawn({"gst-launch-1.0", "videotestsrc", "pattern=smpte", "!",
                    "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                        ",height=" + std::to_string(height) + ",framerate=5/1",
                    "!", "pipewiresink", "mode=provide",
                    "stream-properties=p,node.name=" + name + ",media.class=Video/Source"},
                   name);
    };
    screen_ = producer("talvora-test-screen", kWidth, kHeight);
    // A second producer exists only for no-frame; the portal hands out its node instead of the
    // screen's.
    if (mode == "no-frame") stalled_ = producer("talvora-test-stalled", 320, 240);
    write_file(dir_.path() / "portal.py", kScreenCastStandIn);
    SpawnOptions options;
    options.output_file = log_path().string();
    portal_ = ScopedProcess::spawn({"/usr/bin/python3", (dir_.path() / "portal.py").string(), mode,
                                    runtime.string(), dir_.path().string()},
                                   options);
    // 90 s, because the script first polls pw-dump for the nodes for up to 600 x 0.1 s = 60 s
    // before it takes the bus name and prints ready.
    if (!eventually([&] { return log().find("ready") != std::string::npos; },
                    std::chrono::seconds(90))) {
      throw std::runtime_error("the stand-in portal did not start: " + log());
    }
    // Its node is there; from now on it answers nothing, and sends no frame.
    if (mode == "no-frame") stalled_.signal(SIGSTOP);
  }

  std::string log() const {
    return std::filesystem::exists(log_path()) ? read_file(log_path()) : "";
  }
  // The directory that XDG_STATE_HOME points at for the library.
  std::filesystem::path state() const { return dir_.path() / "state"; }
  // Where the restore token is expected to be stored.
  std::filesystem::path token_file() const {
    return state() / "talvora" / "screencast-restore-token";
  }

 private:
  std::filesystem::path log_path() const { return dir_.path() / "portal.log"; }

  // Destroyed in reverse: the portal and the producers stop before WirePlumber and PipeWire, and
  // all of them before the bus and the directory.
  TempDir dir_;
  PortalSession bus_;
  ScopedEnv env_;
  ScopedProcess pipewire_;
  ScopedProcess wireplumber_;
  ScopedProcess screen_;
  ScopedProcess stalled_;
  ScopedProcess portal_;
};

struct Shot {
  int32_t status;
  Decoded image;
};

Shot take_screenshot() {
  uint8_t* text = nullptr;
  int32_t length = 0;
  // The JPEG is decoded only on success; on failure the image stays empty and status carries the
  // code.
  Shot shot{tv_capture_screen(&text, &length), {}};
  if (shot.status == TV_CAPTURE_OK) shot.image = decode(text, length);
  tv_free_buffer(text);
  return shot;
}

// The SMPTE bars' top two thirds: seven bars of full-intensity colours, left to right.
void expect_bars(const Decoded& image) {
  // Seven bars fill the top two thirds. Each is sampled at its centre on the row one third down,
  // e.g. bar 0 of a 1920-wide image at x = 1920 / 14 = 137.
  const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  for (int bar = 0; bar < 7; ++bar) {
    const Rgb p = image.at((2 * bar + 1) * image.width / 14, image.height / 3);
    SCOPED_TRACE(testing::Message() << "bar " << bar);
    EXPECT_NEAR(p.r, bars[bar].r, 16);
    EXPECT_NEAR(p.g, bars[bar].g, 16);
    EXPECT_NEAR(p.b, bars[bar].b, 16);
  }
  // The bottom strip starts with dark blue: the picture is not upside down.
  const Rgb corner = image.at(image.width / 28, image.height * 19 / 20);
  EXPECT_LT(corner.r + corner.g, 40);
  EXPECT_GT(corner.b, 90);
}

// The first screenshot asks (no token) and keeps the grant; the second sends the token the first
// received, and the portal session of each is closed.
TEST(ScreenCastPortal, TheSharedMonitorIsTheScreenshotAndTheGrantIsReused) {
  ScreenCastDesktop desktop("cast");
  StderrCapture log;
  const Shot first = take_screenshot();
  // On failure, both the library's stderr and the portal's log are printed.
  ASSERT_EQ(first.status, TV_CAPTURE_OK) << log.text() << desktop.log();
  EXPECT_EQ(first.image.width, 1920);
  EXPECT_EQ(first.image.height, 1080);
  expect_bars(first.image);
  // The token arrives in Start's answer and is stored with a trailing newline, readable and
  // writable by the owner only.
  EXPECT_EQ(read_file(desktop.token_file()), "token-1\n");
  EXPECT_EQ(std::filesystem::status(desktop.token_file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const Shot second = take_screenshot();
  ASSERT_EQ(second.status, TV_CAPTURE_OK) << log.text() << desktop.log();
  expect_bars(second.image);
  // The second Start gives token-2, which replaces token-1.
  EXPECT_EQ(read_file(desktop.token_file()), "token-2\n");

  const std::string asked = desktop.log();
  // The options are checked as the Python script prints them; None means SelectSources carried no
  // restore token.
  EXPECT_NE(asked.find("select types=1 multiple=False cursor=1 persist=2 token=None\n"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("select types=1 multiple=False cursor=1 persist=2 token=token-1\n"),
            std::string::npos)
      << asked;
  // Start is called with an empty parent window, which repr prints as ''.
  EXPECT_NE(asked.find("start parent=''"), std::string::npos) << asked;
  // Each screenshot's session must be closed, giving two session-close lines. Session.Close may
  // arrive after the screenshot returns, hence the wait.
  EXPECT_TRUE(eventually([&] {
    const std::string now = desktop.log();
    std::size_t closes = 0;
    for (auto at = now.find("session-close "); at != std::string::npos;
         at = now.find("session-close ", at + 1)) {
      ++closes;
    }
    return closes == 2;
  })) << desktop.log();
  // The Screenshot interface was never used, and no call was answered with an error.
  EXPECT_EQ(asked.find("screenshot"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("error"), std::string::npos) << asked;
}

// A stored token the portal rejects, or a file that holds no token, is dropped: the request goes
// without it and the new grant replaces it.
TEST(ScreenCastPortal, AStoredTokenThatIsRejectedOrUnreadableIsDroppedAndReplaced) {
  for (const auto& [mode, stored] :
       {std::pair{"reject-token", "token-0\n"}, std::pair{"cast", "\x01\x02 not a token\n"}}) {
    SCOPED_TRACE(mode);
    ScreenCastDesktop desktop(mode);
    std::filesystem::create_directories(desktop.token_file().parent_path());
    // Written before the screenshot so that the library finds it.
    write_file(desktop.token_file(), stored);
    StderrCapture log;
    const Shot shot = take_screenshot();
    ASSERT_EQ(shot.status, TV_CAPTURE_OK) << log.text() << desktop.log();
    expect_bars(shot.image);
    // The request that succeeded carried no token.
    EXPECT_NE(desktop.log().find("persist=2 token=None\n"), std::string::npos) << desktop.log();
    // The new grant's token-1 replaces what was stored.
    EXPECT_EQ(read_file(desktop.token_file()), "token-1\n");
  }
}

struct ScreenCastFallbackCase {
  const char* mode;
  int32_t status;
  bool screenshot_portal;  // asked after the ScreenCast failed
  const char* logged;
};

// Names the case by its mode in googletest's output instead of a byte dump.
void PrintTo(const ScreenCastFallbackCase& c, std::ostream* out) { *out << c.mode; }

class ScreenCastFallback : public ::testing::TestWithParam<ScreenCastFallbackCase> {};

// The user's no ends the screenshot; any other ScreenCast failure leaves it to the Screenshot
// interface (whose stand-in answers with a 64x48 picture).
TEST_P(ScreenCastFallback, ARefusalEndsTheScreenshotAndAnyOtherFailureFallsBack) {
  const ScreenCastFallbackCase& c = GetParam();
  ScreenCastDesktop desktop(c.mode);
  StderrCapture log;
  const Shot shot = take_screenshot();
  EXPECT_EQ(shot.status, c.status) << log.text() << desktop.log();
  EXPECT_TRUE(log.contains(c.logged)) << log.text();
  // 'screenshot' in the portal log means its Screenshot interface was called.
  EXPECT_EQ(desktop.log().find("screenshot") != std::string::npos, c.screenshot_portal)
      << desktop.log();
  if (c.status == TV_CAPTURE_OK) {
    // 64 pixels wide is the Screenshot interface's green picture, which shows the fallback ran.
    EXPECT_EQ(shot.image.width, 64);
  } else {
    // A failed screenshot leaves no token file behind.
    EXPECT_FALSE(std::filesystem::exists(desktop.token_file()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ScreenCastFallback,
    ::testing::Values(
        ScreenCastFallbackCase{"refuse-select", TV_CAPTURE_REFUSED, false,
                               "Error: screenshot refused: the desktop's screen-sharing request "
                               "ended without a screen (denied or cancelled, at SelectSources)"},
        ScreenCastFallbackCase{"refuse-start", TV_CAPTURE_REFUSED, false,
                               "(cancelled or denied by the user, at Start)"},
        ScreenCastFallbackCase{"fail-start", TV_CAPTURE_OK, true,
                               "Error: the ScreenCast portal answered Start with code 2; trying "
                               "the Screenshot portal"},
        ScreenCastFallbackCase{"no-screencast", TV_CAPTURE_OK, true,
                               "; trying the Screenshot portal"},
        ScreenCastFallbackCase{"no-frame", TV_CAPTURE_OK, true,
                               "sent no frame in time; trying the Screenshot portal"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace talvora::test
