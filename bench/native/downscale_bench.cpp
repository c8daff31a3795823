// The screenshot downscaler against pixman's separable-convolution scaling (box reconstruction,
// box sampling: area averaging as pixman does it), on screen-like 32-bit images.
//  - time: median of N runs per call, one thread each, scratch memory kept between runs;
//  - quality: each colour value against the exact area mean computed in double precision
//    (largest and mean absolute difference, and the share of values more than one level off).
// Usage: downscale_bench [--runs N] [--subsample-bits B]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <pixman.h>

#include "image_downscale.hpp"

namespace {

using talvora::capture::AreaDownscaler;
using talvora::capture::ImageSize;
using Clock = std::chrono::steady_clock;

struct Image {
  ImageSize size{};
  int stride = 0;
  std::vector<std::uint8_t> bytes;  // B, G, R, X per pixel (x8r8g8b8 on a little-endian host)

  Image(ImageSize s) : size(s), stride(s.width * 4), bytes(std::size_t(stride) * s.height) {}
  std::uint8_t* row(int y) { return bytes.data() + std::size_t(y) * stride; }
  const std::uint8_t* row(int y) const { return bytes.data() + std::size_t(y) * stride; }
};

// Something like a screen: flat panels, gradients, one-pixel lines and text-like noise.
Image screen_like(ImageSize size) {
  Image image(size);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < size.height; ++y) {
    std::uint8_t* p = image.row(y);
    for (int x = 0; x < size.width; ++x, p += 4) {
      const int band = (y / 90 + x / 160) % 4;
      int r, g, b;
      if (band == 0) {  // flat panel
        r = 40, g = 44, b = 52;
      } else if (band == 1) {  // gradients
        r = x * 255 / size.width, g = y * 255 / size.height, b = (x + y) % 256;
      } else if (band == 2) {  // text-like: sharp dark marks on light ground
        const bool ink = byte(random) < 70;
        r = g = b = ink ? 20 : 235;
      } else {  // one-pixel stripes
        r = (x % 2) ? 255 : 0, g = (y % 2) ? 255 : 0, b = ((x + y) % 3) ? 200 : 30;
      }
      p[0] = std::uint8_t(b), p[1] = std::uint8_t(g), p[2] = std::uint8_t(r), p[3] = 255;
    }
  }
  return image;
}

// The exact mean of the source area each output pixel covers, per channel, in double precision.
std::vector<double> exact_area_mean(const Image& source, ImageSize target) {
  const double sx = double(source.size.width) / target.width;
  const double sy = double(source.size.height) / target.height;
  std::vector<double> out(std::size_t(target.width) * target.height * 3);
  for (int oy = 0; oy < target.height; ++oy) {
    const double y0 = oy * sy, y1 = std::min((oy + 1) * sy, double(source.size.height));
    for (int ox = 0; ox < target.width; ++ox) {
      const double x0 = ox * sx, x1 = std::min((ox + 1) * sx, double(source.size.width));
      double sum[3] = {0, 0, 0};
      for (int y = int(y0); y < int(std::ceil(y1)); ++y) {
        const double wy = std::min(y + 1.0, y1) - std::max(double(y), y0);
        const std::uint8_t* row = source.row(y);
        for (int x = int(x0); x < int(std::ceil(x1)); ++x) {
          const double w = wy * (std::min(x + 1.0, x1) - std::max(double(x), x0));
          for (int c = 0; c < 3; ++c) sum[c] += w * row[x * 4 + c];
        }
      }
      const double area = (x1 - x0) * (y1 - y0);
      for (int c = 0; c < 3; ++c)
        out[(std::size_t(oy) * target.width + ox) * 3 + c] = sum[c] / area;
    }
  }
  return out;
}

struct Quality {
  double max_error = 0;
  double mean_error = 0;
  double share_over_one = 0;  // of colour values more than one level from the exact mean
};

Quality compare(const Image& scaled, const std::vector<double>& exact) {
  Quality q;
  std::size_t over = 0, n = 0;
  double total = 0;
  for (int y = 0; y < scaled.size.height; ++y) {
    const std::uint8_t* row = scaled.row(y);
    for (int x = 0; x < scaled.size.width; ++x) {
      for (int c = 0; c < 3; ++c, ++n) {
        const double e =
            std::abs(row[x * 4 + c] - exact[(std::size_t(y) * scaled.size.width + x) * 3 + c]);
        q.max_error = std::max(q.max_error, e);
        total += e;
        if (e > 1.0) ++over;
      }
    }
  }
  q.mean_error = total / double(n);
  q.share_over_one = double(over) / double(n);
  return q;
}

// pixman: the source transformed by the scale, sampled through a separable box-box filter.
class PixmanDownscaler {
 public:
  explicit PixmanDownscaler(int subsample_bits) : bits_(subsample_bits) {}

  void scale(const Image& source, Image& target) {
    const double sx = double(source.size.width) / target.size.width;
    const double sy = double(source.size.height) / target.size.height;
    pixman_image_t* src = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, source.size.width, source.size.height,
        reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(source.bytes.data())),
        source.stride);
    pixman_image_t* dst = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, target.size.width, target.size.height,
        reinterpret_cast<std::uint32_t*>(target.bytes.data()), target.stride);
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(src, &transform);
    int n_params = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n_params, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_BOX,
        PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, bits_, bits_);
    pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_params);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, target.size.width,
                             target.size.height);
    std::free(params);
    pixman_image_unref(src);
    pixman_image_unref(dst);
  }

 private:
  int bits_;
};

template <class F>
double median_ms(int runs, F&& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* name, double ms, const Quality& q) {
  std::printf("  %-28s %8.1f ms   max |error| %5.2f   mean |error| %.3f   >1 level %6.3f %%\n",
              name, ms, q.max_error, q.mean_error, 100.0 * q.share_over_one);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  int subsample_bits = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--subsample-bits") == 0) subsample_bits = std::atoi(argv[i + 1]);
  }
  std::printf("pixman %s; %d runs per figure (median); pixman subsample bits %d\n",
              pixman_version_string(), runs, subsample_bits);
  // The 4K case first; two other screen widths show how each behaves off the factor of two.
  const ImageSize sources[] = {{3840, 2160}, {2560, 1440}, {5120, 2880}};
  for (const ImageSize source_size : sources) {
    const auto target_size = talvora::capture::scaled_size(source_size.width, source_size.height);
    if (!target_size) continue;
    const Image source = screen_like(source_size);
    const auto exact = exact_area_mean(source, *target_size);
    std::printf("%dx%d -> %dx%d\n", source_size.width, source_size.height, target_size->width,
                target_size->height);

    Image ours(*target_size);
    AreaDownscaler downscaler;
    const double ours_ms = median_ms(runs, [&] {
      downscaler.scale(source.bytes.data(), source.size, source.stride, ours.bytes.data(),
                       ours.size, ours.stride);
    });
    report("ours (AreaDownscaler)", ours_ms, compare(ours, exact));

    Image theirs(*target_size);
    PixmanDownscaler pixman(subsample_bits);
    const double pixman_ms = median_ms(runs, [&] { pixman.scale(source, theirs); });
    report("pixman (box/box convolution)", pixman_ms, compare(theirs, exact));
  }
  return 0;
}
