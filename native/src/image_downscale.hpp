// Shrinking screen images: the size rule and an area-averaging (box) filter. Kept over pixman's
// separable-convolution scaling, which is several times slower for the same result on 4K screens
// (bench/native/downscale_bench prints both).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace talvora::capture {

inline constexpr int kMaxImageWidth = 1920;

struct ImageSize {
  int width;
  int height;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Images 1921 pixels wide or wider shrink to scale = 1920.0 / width, each side truncated in double
// precision; for some widths that gives 1919 (2148 is the smallest). std::nullopt: keep the size.
std::optional<ImageSize> scaled_size(int width, int height);

// Area averaging of 4-byte pixels (each byte averaged on its own): every output pixel is the mean
// of the source area it covers, partial pixels weighted by coverage. Only shrinks, by at most 64
// in each direction. Keeps its scratch memory between calls.
class AreaDownscaler {
 public:
  void scale(const std::uint8_t* source, ImageSize source_size, int source_stride,
             std::uint8_t* target, ImageSize target_size, int target_stride);

  // Each output index's source indices and weights, all padded to the same tap count (extra taps
  // weigh 0), so the inner loops have a fixed length.
  struct Taps {
    int count = 0;                      // taps per output index
    int weight_bits = 8;                // weights sum to 1 << weight_bits
    std::vector<int> first;             // first source index per output index
    std::vector<std::uint16_t> weight;  // count per output index
  };
  static void build_taps(int source_length, int target_length, Taps& taps);

 private:
  Taps columns_;
  Taps rows_;
  std::vector<std::uint16_t> row_;  // one vertically averaged row, 8 fractional bits
};

}  // namespace talvora::capture
