// Screenshots of Xvfb screens with known content: size rule, content, base64 form, failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "capture_test_support.hpp"
#include "support/scoped_process.hpp"
#include "support/xvfb_server.hpp"
#include "talvora/capture.h"

namespace talvora::test {
namespace {

constexpr int kColumns = 16;
constexpr int kRows = 9;

struct Rgb {
  int r, g, b;
};

// Distinct, saturated-enough colours whose channels all differ, so a swapped channel order or a
// shifted block shows.
Rgb block_colour(int column, int row) {
  return {(column * 53 + row * 29 + 40) % 256, (column * 17 + row * 71 + 90) % 256,
          (column * 101 + row * 13 + 160) % 256};
}

// Paints the root window with a kColumns x kRows grid of block_colour blocks.
void paint_grid(const std::string& display, int width, int height) {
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
      const int x0 = column * width / kColumns, x1 = (column + 1) * width / kColumns;
      const int y0 = row * height / kRows, y1 = (row + 1) * height / kRows;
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
    const uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Checks the text is plain standard base64 and decodes the JPEG inside.
Decoded decode(const uint8_t* text, int32_t length) {
  Decoded out;
  EXPECT_EQ(length % 4, 0);
  for (int32_t i = 0; i < length; ++i) {
    const char c = char(text[i]);
    const bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    const bool padding = c == '=' && i >= length - 2;
    if (!alphabet && !padding) {
      ADD_FAILURE() << "byte " << i << " is " << int(c);
      return out;
    }
  }
  std::vector<uint8_t> jpeg(std::size_t(length) / 4 * 3);
  const int decoded = EVP_DecodeBlock(jpeg.data(), text, length);
  EXPECT_GT(decoded, 0);
  jpeg.resize(std::size_t(decoded) - (length >= 1 && text[length - 1] == '=') -
              (length >= 2 && text[length - 2] == '='));
  tjhandle tj = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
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

struct Area {
  int x, y, width, height;
};

// The image shows `area` of a screen painted by paint_grid: every block centre inside the area,
// averaged over a small patch, has the block's colour.
void expect_grid(const Decoded& image, int screen_width, int screen_height, Area area) {
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const double cx = (column + 0.5) * screen_width / kColumns - area.x;
      const double cy = (row + 0.5) * screen_height / kRows - area.y;
      if (cx < 3 || cy < 3 || cx > area.width - 3 || cy > area.height - 3) continue;
      const int x = int(cx * image.width / area.width);
      const int y = int(cy * image.height / area.height);
      int r = 0, g = 0, b = 0;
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

TEST(ScreenCaptureFailure, WithoutADisplayFailsAndLeavesTheOutParametersAlone) {
  StderrCapture log;
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  auto* const sentinel = reinterpret_cast<uint8_t*>(0x5a5a);
  uint8_t* text = sentinel;
  int32_t length = -42;
  EXPECT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_FAILED);
  EXPECT_EQ(text, sentinel);
  EXPECT_EQ(length, -42);
  EXPECT_TRUE(log.contains("Error: xcb_connect returned nil\n"));
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(ScreenCaptureMonitors, CapturesOnlyThePrimaryMonitor) {
  XvfbServer xvfb(3000, 1000);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_grid(xvfb.display(), 3000, 1000);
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
  ASSERT_EQ(image.height, 960);
  expect_grid(image, 3000, 1000, {1000, 0, 2000, 1000});
}

TEST(ScreenCaptureConcurrency, SimultaneousScreenshotsBothSucceed) {
  XvfbServer xvfb(1280, 720);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_grid(xvfb.display(), 1280, 720);
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    threads.emplace_back([&text] {
      for (int i = 0; i < 5; ++i) {
        uint8_t* buffer = nullptr;
        int32_t length = 0;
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

}  // namespace
}  // namespace talvora::test
