#include "image_downscale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

namespace talvora::capture {

namespace {

// Up to kFastTaps taps per output (shrinking by up to 3 or so, the screens we meet), weights are
// in 1/256: a vertical sum of 8-bit values then fits 16 bits (twice as many values per vector
// instruction) and the horizontal sum 32 bits, while each output stays within one level of the
// exact mean. Larger reductions spread the weight over many taps and need finer weights (1/32768).
constexpr int kFastTaps = 4;
constexpr int kWeightBits = 8;
constexpr int kFineWeightBits = 15;

template <int kTaps>
[[gnu::always_inline]] inline void vertical(const std::uint8_t* const* rows, const std::uint16_t* w,
                                            std::size_t n, std::uint16_t* out) {
  for (std::size_t k = 0; k < n; ++k) {
    std::uint16_t sum = 0;
    for (int t = 0; t < kTaps; ++t) sum = std::uint16_t(sum + w[t] * rows[t][k]);
    out[k] = sum;
  }
}

// One pixel's four channels as one small vector (GCC vector extensions: SIMD where the target has
// it, plain code elsewhere).
using U16x4 = std::uint16_t __attribute__((vector_size(8)));
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using U8x4 = std::uint8_t __attribute__((vector_size(4)));

template <int kTaps>
[[gnu::always_inline]] inline void horizontal(const std::uint16_t* row, const int* first,
                                              const std::uint16_t* w, int width,
                                              std::uint8_t* out) {
  constexpr int shift = 2 * kWeightBits;
  for (int x = 0; x < width; ++x) {
    const std::uint16_t* in = row + static_cast<std::size_t>(first[x]) * 4;
    const std::uint16_t* wx = w + static_cast<std::size_t>(x) * kTaps;
    U32x4 sum = U32x4{} + (1u << (shift - 1));
    for (int t = 0; t < kTaps; ++t) {
      U16x4 pixel;
      std::memcpy(&pixel, in + t * 4, sizeof pixel);
      sum += __builtin_convertvector(pixel, U32x4) * std::uint32_t{wx[t]};
    }
    const U8x4 result = __builtin_convertvector(sum >> shift, U8x4);
    std::memcpy(out + static_cast<std::size_t>(x) * 4, &result, sizeof result);
  }
}

// Generic loops for larger reductions (fine weights), where speed matters less.
void vertical_any(const std::uint8_t* const* rows, const std::uint16_t* w, int taps, std::size_t n,
                  std::uint16_t* out) {
  constexpr int shift = kFineWeightBits - 8;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t sum = 1u << (shift - 1);
    for (int t = 0; t < taps; ++t) sum += std::uint32_t{w[t]} * rows[t][k];
    out[k] = static_cast<std::uint16_t>(sum >> shift);
  }
}

void horizontal_any(const std::uint16_t* row, const int* first, const std::uint16_t* w, int taps,
                    int width, std::uint8_t* out) {
  constexpr int shift = kFineWeightBits + 8;
  for (int x = 0; x < width; ++x) {
    const std::uint16_t* in = row + static_cast<std::size_t>(first[x]) * 4;
    const std::uint16_t* wx = w + static_cast<std::size_t>(x) * taps;
    for (int ch = 0; ch < 4; ++ch) {
      std::uint64_t c = 1u << (shift - 1);
      for (int t = 0; t < taps; ++t) c += std::uint64_t{wx[t]} * in[t * 4 + ch];
      out[x * 4 + ch] = static_cast<std::uint8_t>(c >> shift);
    }
  }
}

// Both passes for any tap count, inlined into each instruction-set variant below.
[[gnu::always_inline]] inline void vertical_pass(const std::uint8_t* const* rows,
                                                 const std::uint16_t* w, int taps, std::size_t n,
                                                 std::uint16_t* out) {
  switch (taps) {
    case 1:
      return vertical<1>(rows, w, n, out);
    case 2:
      return vertical<2>(rows, w, n, out);
    case 3:
      return vertical<3>(rows, w, n, out);
    case 4:
      return vertical<4>(rows, w, n, out);
    default:
      return vertical_any(rows, w, taps, n, out);
  }
}

[[gnu::always_inline]] inline void horizontal_pass(const std::uint16_t* row, const int* first,
                                                   const std::uint16_t* w, int taps, int width,
                                                   std::uint8_t* out) {
  switch (taps) {
    case 1:
      return horizontal<1>(row, first, w, width, out);
    case 2:
      return horizontal<2>(row, first, w, width, out);
    case 3:
      return horizontal<3>(row, first, w, width, out);
    case 4:
      return horizontal<4>(row, first, w, width, out);
    default:
      return horizontal_any(row, first, w, taps, width, out);
  }
}

// One output row, built twice: for the baseline instruction set and for AVX2, chosen at run time.
// (Explicit dispatch rather than target_clones: clone resolvers run before sanitizer start-up.)
void scale_row(const std::uint8_t* const* rows, const std::uint16_t* row_weights, int row_taps,
               std::size_t row_values, std::uint16_t* row, const int* first,
               const std::uint16_t* column_weights, int column_taps, int width, std::uint8_t* out) {
  vertical_pass(rows, row_weights, row_taps, row_values, row);
  horizontal_pass(row, first, column_weights, column_taps, width, out);
}

[[gnu::target("avx2")]] void scale_row_avx2(const std::uint8_t* const* rows,
                                            const std::uint16_t* row_weights, int row_taps,
                                            std::size_t row_values, std::uint16_t* row,
                                            const int* first, const std::uint16_t* column_weights,
                                            int column_taps, int width, std::uint8_t* out) {
  vertical_pass(rows, row_weights, row_taps, row_values, row);
  horizontal_pass(row, first, column_weights, column_taps, width, out);
}

}  // namespace

std::optional<ImageSize> scaled_size(int width, int height) {
  if (width <= kMaxImageWidth) return std::nullopt;
  const double scale = 1920.0 / static_cast<double>(width);
  return ImageSize{static_cast<int>(static_cast<double>(width) * scale),
                   static_cast<int>(scale * static_cast<double>(height))};
}

void AreaDownscaler::build_taps(int source_length, int target_length, Taps& taps) {
  const double step = static_cast<double>(source_length) / target_length;
  taps.count = 1;
  for (int i = 0; i < target_length; ++i) {
    const int first = static_cast<int>(i * step);
    const int last = std::min(static_cast<int>(std::ceil((i + 1) * step)), source_length) - 1;
    taps.count = std::max(taps.count, last - first + 1);
  }
  taps.weight_bits = taps.count <= kFastTaps ? kWeightBits : kFineWeightBits;
  const std::uint32_t one = 1u << taps.weight_bits;
  taps.first.assign(static_cast<std::size_t>(target_length), 0);
  taps.weight.assign(static_cast<std::size_t>(target_length) * taps.count, 0);
  std::vector<std::pair<double, int>> fractions;
  for (int i = 0; i < target_length; ++i) {
    const double begin = i * step;
    const double end = std::min<double>((i + 1) * step, source_length);
    // Output i reads taps.count pixels from `first`; near the end it starts earlier, so every
    // read stays inside the source (the extra pixels weigh 0).
    const int first = std::min(static_cast<int>(begin), source_length - taps.count);
    taps.first[i] = first;
    std::uint16_t* w = taps.weight.data() + static_cast<std::size_t>(i) * taps.count;
    // Each tap's share rounded down, then the units still missing go to the taps that lost the
    // most in rounding, so the weights sum to exactly `one` and flat areas keep their value.
    fractions.clear();
    std::uint32_t sum = 0;
    for (int t = 0; t < taps.count; ++t) {
      const int j = first + t;
      const double overlap =
          std::max(0.0, std::min<double>(j + 1, end) - std::max<double>(j, begin));
      const double share = overlap / step * one;
      w[t] = static_cast<std::uint16_t>(share);
      sum += w[t];
      fractions.emplace_back(share - w[t], t);
    }
    const std::size_t missing = std::min<std::size_t>(one - sum, fractions.size());
    std::partial_sort(fractions.begin(), fractions.begin() + static_cast<std::ptrdiff_t>(missing),
                      fractions.end(), std::greater<>());
    for (std::size_t m = 0; m < missing; ++m) ++w[fractions[m].second];
  }
}

void AreaDownscaler::scale(const std::uint8_t* source, ImageSize source_size, int source_stride,
                           std::uint8_t* target, ImageSize target_size, int target_stride) {
  build_taps(source_size.width, target_size.width, columns_);
  build_taps(source_size.height, target_size.height, rows_);
  const std::size_t row_values = static_cast<std::size_t>(source_size.width) * 4;
  row_.resize(row_values);
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(rows_.count));
  const bool avx2 = __builtin_cpu_supports("avx2");

  for (int y = 0; y < target_size.height; ++y) {
    for (int t = 0; t < rows_.count; ++t) {
      rows[t] = source + static_cast<std::size_t>(rows_.first[y] + t) * source_stride;
    }
    const std::uint16_t* row_weights =
        rows_.weight.data() + static_cast<std::size_t>(y) * rows_.count;
    std::uint8_t* out = target + static_cast<std::size_t>(y) * target_stride;
    (avx2 ? scale_row_avx2 : scale_row)(rows.data(), row_weights, rows_.count, row_values,
                                        row_.data(), columns_.first.data(), columns_.weight.data(),
                                        columns_.count, target_size.width, out);
  }
}

}  // namespace talvora::capture
