// Copying a PipeWire video buffer into the downscaler's pixels: the chunk's offset, stride and
// size, the crop region, and the buffers to skip. The buffers are built by hand, as a producer
// lays them out; the stream itself is exercised end to end in screen_capture_test.
#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "linux/pipewire_frame.hpp"

namespace talvora::capture {
namespace {

// A 5x4 frame keeps every layout small enough to check pixel by pixel.
constexpr int kWidth = 5, kHeight = 4;

// Pixel (x, y) of the producer's frame: four bytes that name it, so any misplaced row, column or
// byte shows.
std::uint32_t pixel(int x, int y) {
  // The top bit is always set, and y and x sit in separate halves, e.g. pixel(3, 2) = 0x80020003.
  // No pixel can then match the 0xEE filler or any other pixel.
  return 0x80000000u | std::uint32_t(y) << 16 | std::uint32_t(x);
}

struct Layout {
  const char* name;
  std::uint32_t offset = 0;
  std::int32_t stride = kWidth * 4;  // 0: the producer leaves it to the format
  std::optional<spa_region> crop = std::nullopt;
  std::uint32_t chunk_flags = 0;
  std::uint32_t header_flags = 0;
  std::int64_t size_change = 0;  // added to the chunk's size
  // Whether copy_video_frame is expected to accept the buffer; when false, the image must stay
  // untouched.
  bool copied = true;
  // The expected image: the frame's area (x, y, width, height).
  int x = 0, y = 0, width = kWidth, height = kHeight;
};

struct Producer {
  std::vector<std::uint8_t> memory;
  spa_chunk chunk{};
  spa_data data{};
  spa_meta_header header{};
  spa_meta_region crop{};
  spa_meta metas[2]{};
  spa_buffer buffer{};

  // Lays the frame out in plain memory the way a producer would: `offset` bytes first, then
  // kHeight rows of `row` bytes, then 64 spare bytes. Every byte where no pixel is written holds
  // the 0xEE filler.
  explicit Producer(const Layout& layout) {
    // With a stride of 0 the rows are still stored packed; only the chunk says 0, so the copy has
    // to take the row length from the format.
    const std::int32_t row = layout.stride != 0 ? layout.stride : kWidth * 4;
    memory.assign(layout.offset + std::size_t(row) * kHeight + 64, 0xee);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint32_t value = pixel(x, y);
        std::memcpy(&memory[layout.offset + std::size_t(y) * row + std::size_t(x) * 4], &value, 4);
      }
    }
    chunk.offset = layout.offset;
    // The chunk size is the rows' bytes plus size_change: 20 * 4 = 80 when packed, 79 for one byte
    // short, and 0 for the empty case.
    chunk.size = std::uint32_t(std::int64_t(row) * kHeight + layout.size_change);
    chunk.stride = layout.stride;
    chunk.flags = std::int32_t(layout.chunk_flags);
    // MemPtr with data pointing at the memory: the buffer is already mapped.
    data.type = SPA_DATA_MemPtr;
    data.maxsize = std::uint32_t(memory.size());
    data.data = memory.data();
    data.chunk = &chunk;
    header.flags = layout.header_flags;
    // The header meta is always present. The crop meta is added as the second entry only when the
    // layout has one, so n_metas is 1 or 2.
    metas[0] = {SPA_META_Header, sizeof header, &header};
    buffer.n_metas = 1;
    if (layout.crop) {
      crop.region = *layout.crop;
      metas[1] = {SPA_META_VideoCrop, sizeof crop, &crop};
      buffer.n_metas = 2;
    }
    buffer.metas = metas;
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
};

// Only format and size are filled in; the other fields stay zero.
spa_video_info_raw format_of(spa_video_format format) {
  spa_video_info_raw info{};
  info.format = format;
  info.size = {kWidth, kHeight};
  return info;
}

class CopyVideoFrame : public ::testing::TestWithParam<Layout> {};

TEST_P(CopyVideoFrame, CopiesTheFramesAreaOrSkipsTheBuffer) {
  const Layout& layout = GetParam();
  Producer producer(layout);
  DecodedImage image;
  // A size of -1 x -1 cannot come from a copy, so for a skipped buffer it shows the image was not
  // written.
  image.size = {-1, -1};
  ASSERT_EQ(copy_video_frame(&producer.buffer, format_of(SPA_VIDEO_FORMAT_BGRx), image),
            layout.copied);
  if (!layout.copied) {
    EXPECT_EQ(image.size, (ImageSize{-1, -1}));
    return;
  }
  ASSERT_EQ(image.size, (ImageSize{layout.width, layout.height}));
  // Whatever the source stride, the copy is packed: 4 bytes per pixel of the output width.
  ASSERT_EQ(image.stride, layout.width * 4);
  EXPECT_EQ(image.layout, PixelLayout::bgrx);
  for (int y = 0; y < layout.height; ++y) {
    for (int x = 0; x < layout.width; ++x) {
      std::uint32_t value = 0;
      std::memcpy(&value, &image.pixels[std::size_t(y) * image.stride + std::size_t(x) * 4], 4);
      // Output (x, y) must be frame pixel (layout.x + x, layout.y + y), because the crop's origin
      // shifts everything.
      ASSERT_EQ(value, pixel(layout.x + x, layout.y + y)) << "at " << x << "," << y;
    }
  }
}

// Crop regions are given as (x, y) then (width, height). {1, 2, 3, 2} spans columns 1-3 and rows
// 2-3 of the 5x4 frame. {3, 0, 3, 2} would need column 5, so the whole frame is copied, and a 0x0
// crop also means the whole frame. A stride of 16 bytes cannot hold a 20-byte row.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CopyVideoFrame,
    ::testing::Values(
        Layout{.name = "packed"}, Layout{.name = "stride_left_to_format", .stride = 0},
        Layout{.name = "offset_and_padded_rows", .offset = 12, .stride = kWidth * 4 + 8},
        Layout{.name = "cropped",
               .offset = 4,
               .stride = kWidth * 4 + 4,
               .crop = spa_region{{1, 2}, {3, 2}},
               .x = 1,
               .y = 2,
               .width = 3,
               .height = 2},
        Layout{.name = "crop_outside_the_frame_ignored", .crop = spa_region{{3, 0}, {3, 2}}},
        Layout{.name = "empty_crop_ignored", .crop = spa_region{{1, 1}, {0, 0}}},
        Layout{.name = "corrupted_chunk", .chunk_flags = SPA_CHUNK_FLAG_CORRUPTED, .copied = false},
        Layout{.name = "corrupted_header",
               .header_flags = SPA_META_HEADER_FLAG_CORRUPTED,
               .copied = false},
        Layout{.name = "chunk_one_byte_short", .size_change = -1, .copied = false},
        Layout{.name = "empty_chunk", .size_change = -kWidth * 4 * kHeight, .copied = false},
        Layout{.name = "stride_shorter_than_a_row", .stride = kWidth * 4 - 4, .copied = false}),
    [](const auto& info) { return std::string(info.param.name); });

// Alpha formats map onto the x layouts with the same channel order. xRGB, with its padding byte
// first, and NV12 are not accepted at all.
TEST(CopyVideoFrame, RgbFormatsKeepTheirOrderAndOthersAreRefused) {
  const Layout packed{.name = "packed"};
  for (const auto& [format, layout] :
       {std::pair{SPA_VIDEO_FORMAT_BGRx, std::optional(PixelLayout::bgrx)},
        std::pair{SPA_VIDEO_FORMAT_BGRA, std::optional(PixelLayout::bgrx)},
        std::pair{SPA_VIDEO_FORMAT_RGBx, std::optional(PixelLayout::rgbx)},
        std::pair{SPA_VIDEO_FORMAT_RGBA, std::optional(PixelLayout::rgbx)},
        std::pair{SPA_VIDEO_FORMAT_xRGB, std::optional<PixelLayout>()},
        std::pair{SPA_VIDEO_FORMAT_NV12, std::optional<PixelLayout>()}}) {
    SCOPED_TRACE(int(format));
    Producer producer(packed);
    DecodedImage image;
    EXPECT_EQ(copy_video_frame(&producer.buffer, format_of(format), image), layout.has_value());
    if (layout) {
      EXPECT_EQ(image.layout, *layout);
    }
  }
}

// A DMA-BUF with no mapped pointer gives the copy nothing to read, so the buffer must be skipped.
TEST(CopyVideoFrame, AnUnmappedBufferIsSkipped) {
  Producer producer(Layout{.name = "dmabuf"});
  producer.data.type = SPA_DATA_DmaBuf;
  producer.data.data = nullptr;
  DecodedImage image;
  EXPECT_FALSE(copy_video_frame(&producer.buffer, format_of(SPA_VIDEO_FORMAT_BGRx), image));
}

}  // namespace
}  // namespace talvora::capture
