#include "jpeg_encoder.hpp"

#include <turbojpeg.h>

namespace talvora::capture {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(handle_);
}

std::optional<std::span<const std::uint8_t>> JpegEncoder::encode(const std::uint8_t* pixels,
                                                                 int width, int height, int stride,
                                                                 PixelLayout layout, int quality) {
  if (handle_ == nullptr) return std::nullopt;
  // The worst case for this size, allocated once and grown only for larger images, so that
  // TurboJPEG never reallocates behind our back.
  const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) return std::nullopt;
  if (needed > capacity_) {
    if (buffer_ != nullptr) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(needed));
    capacity_ = buffer_ != nullptr ? needed : 0;
    if (buffer_ == nullptr) return std::nullopt;
  }
  unsigned long size = capacity_;
  // The fast integer DCT: at quality 50 its error is far below the quantisation's.
  const int format = layout == PixelLayout::bgrx ? TJPF_BGRX : TJPF_RGBX;
  if (tjCompress2(handle_, pixels, width, stride, height, format, &buffer_, &size, TJSAMP_420,
                  quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(buffer_, size);
}

}  // namespace talvora::capture
