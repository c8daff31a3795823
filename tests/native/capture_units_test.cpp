// The capture library's internal pieces: the size rule, the area-averaging downscaler, base64
// and the audio re-buffering.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>

#include "base64.hpp"
#include "frame_chunker.hpp"
#include "image_downscale.hpp"

namespace talvora::capture {
namespace {

// Only screens wider than 1920 are scaled, so 1920x1200 stays as it is even though it is taller
// than 1080. The others come out at most 1920 wide with both sides truncated: 3440x1440 gives 1440
// * 1920 / 3440 = 803.7, so 803, and 2148x1208 lands one pixel short on both sides at 1919x1079.
TEST(ScaledSize, FollowsTheTruncatingRule) {
  struct Case {
    int width, height;
    std::optional<ImageSize> expected;
  };
  const Case cases[] = {
      {1280, 720, std::nullopt},           {1920, 1200, std::nullopt},
      {1921, 1081, ImageSize{1920, 1080}}, {2148, 1208, ImageSize{1919, 1079}},
      {2560, 1440, ImageSize{1920, 1080}}, {3840, 2160, ImageSize{1920, 1080}},
      {5120, 2880, ImageSize{1920, 1080}}, {3440, 1440, ImageSize{1920, 803}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_size(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

// Runs one downscale between packed buffers (stride = width * 4). The output starts filled with
// 0xEE, so any pixel the scaler never writes stands out against the expected values.
std::vector<uint8_t> scale(const std::vector<uint8_t>& source, ImageSize from, ImageSize to) {
  std::vector<uint8_t> out(std::size_t(to.width) * to.height * 4, 0xEE);
  AreaDownscaler scaler;
  scaler.scale(source.data(), from, from.width * 4, out.data(), to, to.width * 4);
  return out;
}

// A uniform colour must come out unchanged at any ratio: whole (3840 to 1920), fractional (2148 to
// 1919) or extreme (1000x999 to 3x1). Weights that do not sum to one, or a rounding bias, would
// show here.
TEST(AreaDownscaler, KeepsFlatAreasExact) {
  for (const auto& [from, to] : {std::pair{ImageSize{3840, 8}, ImageSize{1920, 4}},
                                 std::pair{ImageSize{2148, 7}, ImageSize{1919, 6}},
                                 std::pair{ImageSize{1000, 999}, ImageSize{3, 1}}}) {
    std::vector<uint8_t> source(std::size_t(from.width) * from.height * 4);
    for (std::size_t i = 0; i < source.size(); i += 4) {
      source[i] = 255, source[i + 1] = 0, source[i + 2] = 77, source[i + 3] = 1;
    }
    const auto out = scale(source, from, to);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 255);
      ASSERT_EQ(out[i + 1], 0);
      ASSERT_EQ(out[i + 2], 77);
      ASSERT_EQ(out[i + 3], 1);
    }
  }
}

TEST(AreaDownscaler, AveragesTheCoveredAreaWeightedByCoverage) {
  // One row of three pixels into two: each output covers one and a half source pixels.
  const std::vector<uint8_t> row = {0, 0, 0, 0, 90, 90, 90, 90, 180, 180, 180, 180};
  // There are 3 / 2 = 1.5 source pixels per output. Output 0 takes pixel 0 whole and half of pixel
  // 1; output 1 takes the other half of pixel 1 and pixel 2.
  const auto out = scale(row, {3, 1}, {2, 1});
  EXPECT_EQ(out[0], 30);   // (0 * 1 + 90 * 0.5) / 1.5
  EXPECT_EQ(out[4], 150);  // (90 * 0.5 + 180 * 1) / 1.5
  // Two-to-one in both directions: the mean of each 2x2 block, channels kept apart.
  std::vector<uint8_t> square(4 * 4 * 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = &square[(y * 4 + x) * 4];
      // Red changes with both x and y, green with x only, and blue and alpha are fixed, so
      // averaging across channels or over the wrong block changes the expected numbers.
      p[0] = uint8_t(x * 40 + y * 8), p[1] = uint8_t(255 - x * 40), p[2] = 0, p[3] = 255;
    }
  }
  const auto half = scale(square, {4, 4}, {2, 2});
  EXPECT_EQ(half[0], 24);                 // (0 + 40 + 8 + 48) / 4
  EXPECT_EQ(half[1], 235);                // (255 + 215) / 2, rounded
  EXPECT_EQ(half[(1 * 2 + 1) * 4], 120);  // (96 + 136 + 104 + 144) / 4
}

// The definition itself: each output pixel is the coverage-weighted mean of its source area.
double covered_mean(const std::vector<uint8_t>& source, ImageSize from, ImageSize to, int x, int y,
                    int channel) {
  // sx and sy are source pixels per output pixel, and output x covers the source span [x * sx, (x
  // + 1) * sx). Each source pixel it touches counts by its length of overlap: for 3 to 2 at x = 1,
  // pixel 1 weighs min(2, 3) - max(1, 1.5) = 0.5 and pixel 2 weighs 1.
  const double sx = double(from.width) / to.width, sy = double(from.height) / to.height;
  double sum = 0;
  for (int j = int(y * sy); j < std::min<double>((y + 1) * sy, from.height); ++j) {
    const double wy = std::min<double>(j + 1, (y + 1) * sy) - std::max<double>(j, y * sy);
    for (int i = int(x * sx); i < std::min<double>((x + 1) * sx, from.width); ++i) {
      const double wx = std::min<double>(i + 1, (x + 1) * sx) - std::max<double>(i, x * sx);
      sum += wx * wy * source[(std::size_t(j) * from.width + i) * 4 + channel];
    }
  }
  // The weights add up to the covered area sx * sy, so dividing by it gives the mean. This value
  // is not rounded, which is why the test allows a difference of 1.
  return sum / (sx * sy);
}

TEST(AreaDownscaler, MatchesTheCoverageWeightedMeanEverywhere) {
  // A fixed seed keeps the random pixels, and so any failing pixel, the same from run to run.
  std::mt19937 random(11);
  for (const auto& [from, to] : {std::pair{ImageSize{2148, 5}, ImageSize{1919, 4}},
                                 std::pair{ImageSize{40, 30}, ImageSize{20, 15}},
                                 std::pair{ImageSize{7, 9}, ImageSize{3, 2}},
                                 std::pair{ImageSize{300, 6}, ImageSize{4, 1}}}) {
    std::vector<uint8_t> source(std::size_t(from.width) * from.height * 4);
    for (auto& b : source) b = uint8_t(random());
    const auto out = scale(source, from, to);
    for (int y = 0; y < to.height; ++y) {
      for (int x = 0; x < to.width; ++x) {
        for (int c = 0; c < 4; ++c) {
          ASSERT_NEAR(out[(std::size_t(y) * to.width + x) * 4 + c],
                      covered_mean(source, from, to, x, y, c), 1.0)
              << from.width << "x" << from.height << " -> " << to.width << "x" << to.height
              << " at " << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

TEST(Base64, EncodesLikeTheStandardAcrossBlockBoundaries) {
  // Inputs of 0 to 6 bytes end in every padding case: no '=', one '=' and two '='.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    const auto text = base64_encode({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(text.bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.bytes.get()), text.size), encoded);
  }
  // Long inputs are encoded in blocks: sizes around the block length must join seamlessly.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(7);
  // The sizes straddle 12288, a multiple of 3, and its double. 12289 leaves one trailing byte (two
  // '='), while 12287, 12290 and 100001 leave two (one '=').
  for (const std::size_t size : {12287u, 12288u, 12289u, 12290u, 24576u, 100001u}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = uint8_t(random());
    std::string expected;
    for (std::size_t i = 0; i < size; i += 3) {
      // n holds the group's bytes in 24 bits, with missing bytes as zero; each 6-bit slice from
      // the top picks one character.
      const uint32_t n = uint32_t(data[i]) << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) |
                         (i + 2 < size ? data[i + 2] : 0);
      expected += alphabet[n >> 18 & 63];
      expected += alphabet[n >> 12 & 63];
      expected += i + 1 < size ? alphabet[n >> 6 & 63] : '=';
      expected += i + 2 < size ? alphabet[n & 63] : '=';
    }
    const auto text = base64_encode(data);
    ASSERT_EQ(text.size, expected.size()) << size;
    EXPECT_EQ(std::memcmp(text.bytes.get(), expected.data(), expected.size()), 0) << size;
  }
}

// Keeps a copy of every delivered chunk, in delivery order, for the chunker test below.
struct Delivered {
  std::vector<std::vector<uint8_t>> chunks;
  static void on_audio(const uint8_t* data, int32_t length, void* self) {
    static_cast<Delivered*>(self)->chunks.emplace_back(data, data + length);
  }
};

TEST(FrameChunker, TurnsIrregularReadsIntoFixedChunksInOrder) {
  Delivered delivered;
  FrameChunker chunker(kChunkBytes, &Delivered::on_audio, &delivered);
  // Three chunks and 62 bytes of counting bytes that wrap at 256, so a byte out of place, lost or
  // repeated changes the joined result.
  std::vector<uint8_t> stream(kChunkBytes * 3 + 62);
  std::iota(stream.begin(), stream.end(), uint8_t{0});
  // Reads of one sample, of odd byte counts split mid-sample, and of several chunks at once.
  std::size_t at = 0;
  // These reads add up to 1006 + 2 * kChunkBytes + 50 bytes. The final push then gives the
  // remaining kChunkBytes - 994, so the test needs a kChunkBytes of at least 994.
  for (const std::size_t size : {std::size_t{2}, std::size_t{1}, std::size_t{1}, std::size_t{999},
                                 std::size_t{3}, 2 * kChunkBytes + 50}) {
    chunker.push(stream.data() + at, size);
    at += size;
  }
  // Six bytes of silence go in between two reads, so they must appear as zeros at exactly that
  // point in the output.
  chunker.push_silence(6);
  chunker.push(stream.data() + at, stream.size() - at);
  // Pushes plus silence total 3 * kChunkBytes + 68 bytes, so the flush delivers the 68 left after
  // three full chunks.
  chunker.flush();
  chunker.flush();  // nothing left: nothing delivered

  // Three full chunks plus the flushed remainder; the second flush must add nothing.
  ASSERT_EQ(delivered.chunks.size(), 4u);
  std::vector<uint8_t> joined;
  for (std::size_t i = 0; i < delivered.chunks.size(); ++i) {
    if (i < 3) {
      EXPECT_EQ(delivered.chunks[i].size(), kChunkBytes);
    }
    joined.insert(joined.end(), delivered.chunks[i].begin(), delivered.chunks[i].end());
  }
  std::vector<uint8_t> expected(stream.begin(),
                                stream.begin() + 2 + 1 + 1 + 999 + 3 + 2 * kChunkBytes + 50);
  expected.insert(expected.end(), 6, 0);
  // At this point expected holds the bytes pushed before the silence plus six zeros, so
  // subtracting 6 gives the position where the final read began.
  expected.insert(expected.end(), stream.begin() + long(expected.size()) - 6, stream.end());
  EXPECT_EQ(joined, expected);
}

}  // namespace
}  // namespace talvora::capture
