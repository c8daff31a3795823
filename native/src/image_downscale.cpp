#include "image_downscale.hpp"

#include <algorithm>
#include <cmath>

namespace talvora::capture {

namespace {
constexpr int kWeightBits = 14;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;
}  // namespace

std::optional<ImageSize> scaled_size(int width, int height) {
  if (width <= kMaxImageWidth) return std::nullopt;
  const double scale = 1920.0 / static_cast<double>(width);
  return ImageSize{static_cast<int>(static_cast<double>(width) * scale),
                   static_cast<int>(scale * static_cast<double>(height))};
}

void AreaDownscaler::build_taps(int source_length, int target_length, Taps& taps) {
  taps.first.assign(static_cast<std::size_t>(target_length), 0);
  taps.count.assign(static_cast<std::size_t>(target_length), 0);
  taps.offset.assign(static_cast<std::size_t>(target_length), 0);
  taps.weight.clear();
  const double step = static_cast<double>(source_length) / target_length;
  for (int i = 0; i < target_length; ++i) {
    const double begin = i * step;
    const double end = std::min<double>((i + 1) * step, source_length);
    const int first = static_cast<int>(begin);
    const int last = std::min(static_cast<int>(std::ceil(end)), source_length) - 1;
    taps.first[i] = first;
    taps.offset[i] = static_cast<int>(taps.weight.size());
    std::uint32_t sum = 0;
    std::uint16_t heaviest_weight = 0;
    std::size_t heaviest = taps.weight.size();
    for (int j = first; j <= last; ++j) {
      const double overlap = std::min<double>(j + 1, end) - std::max<double>(j, begin);
      const auto w = static_cast<std::uint16_t>(std::lround(overlap / step * kWeightOne));
      if (w > heaviest_weight) {
        heaviest_weight = w;
        heaviest = taps.weight.size();
      }
      taps.weight.push_back(w);
      sum += w;
    }
    // Rounding may miss the exact total by a unit or two: the heaviest tap absorbs it, so flat
    // areas keep their exact value.
    taps.weight[heaviest] = static_cast<std::uint16_t>(taps.weight[heaviest] + kWeightOne - sum);
    taps.count[i] = last - first + 1;
  }
}

void AreaDownscaler::scale(const std::uint8_t* source, ImageSize source_size, int source_stride,
                           std::uint8_t* target, ImageSize target_size, int target_stride) {
  build_taps(source_size.width, target_size.width, columns_);
  build_taps(source_size.height, target_size.height, rows_);
  const std::size_t row_values = static_cast<std::size_t>(source_size.width) * 4;
  row_.resize(row_values);
  sums_.resize(row_values);
  std::uint32_t* const sums = sums_.data();

  for (int y = 0; y < target_size.height; ++y) {
    // Vertical pass: the output row's source rows, weighted, into row_ (8 fractional bits).
    std::fill(sums, sums + row_values, 0u);
    const int offset = rows_.offset[y];
    for (int t = 0; t < rows_.count[y]; ++t) {
      const std::uint32_t w = rows_.weight[offset + t];
      const std::uint8_t* in =
          source + static_cast<std::size_t>(rows_.first[y] + t) * source_stride;
      std::uint32_t* acc = sums;
      for (std::size_t k = 0; k < row_values; ++k) acc[k] += w * in[k];
    }
    for (std::size_t k = 0; k < row_values; ++k) {
      row_[k] =
          static_cast<std::uint16_t>((sums[k] + (1u << (kWeightBits - 9))) >> (kWeightBits - 8));
    }
    // Horizontal pass.
    std::uint8_t* out = target + static_cast<std::size_t>(y) * target_stride;
    for (int x = 0; x < target_size.width; ++x) {
      std::uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
      const std::uint16_t* in = row_.data() + static_cast<std::size_t>(columns_.first[x]) * 4;
      const std::uint16_t* w = columns_.weight.data() + columns_.offset[x];
      for (int t = 0; t < columns_.count[x]; ++t, in += 4) {
        c0 += w[t] * std::uint32_t{in[0]};
        c1 += w[t] * std::uint32_t{in[1]};
        c2 += w[t] * std::uint32_t{in[2]};
        c3 += w[t] * std::uint32_t{in[3]};
      }
      constexpr int shift = kWeightBits + 8;
      constexpr std::uint32_t half = 1u << (shift - 1);
      out[0] = static_cast<std::uint8_t>((c0 + half) >> shift);
      out[1] = static_cast<std::uint8_t>((c1 + half) >> shift);
      out[2] = static_cast<std::uint8_t>((c2 + half) >> shift);
      out[3] = static_cast<std::uint8_t>((c3 + half) >> shift);
      out += 4;
    }
  }
}

}  // namespace talvora::capture
