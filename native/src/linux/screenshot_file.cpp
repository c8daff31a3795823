// PNG through libpng's simplified API, JPEG through TurboJPEG (already the encoder's library).
#include "linux/screenshot_file.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <memory>

namespace talvora::capture {

namespace {

// The eight-byte signature the PNG standard puts at the start of every PNG file;
// decode_screenshot_file compares the file's first bytes against it.
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// False for a file shorter than the prefix, so an empty or two-byte file matches neither format
// and ends in the "neither PNG nor JPEG" error.
bool starts_with(std::span<const std::uint8_t> file, std::span<const std::uint8_t> prefix) {
  return file.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), file.begin());
}

// Called before any pixel buffer is sized. Both sides must lie in 1..kMaxDecodedSide, which caps a
// decode at 32768 x 32768 x 4 = 4,294,967,296 bytes; a zero or negative side is refused too.
bool size_allowed(int width, int height, std::string& error) {
  if (width > 0 && height > 0 && width <= kMaxDecodedSide && height <= kMaxDecodedSide) return true;
  error = "Error: the screenshot file's image is " + std::to_string(width) + "x" +
          std::to_string(height) + " pixels, not a screen's size";
  return false;
}

bool decode_png(std::span<const std::uint8_t> file, DecodedImage& image, std::string& error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, file.data(), file.size()) == 0) {
    error = std::string("Error: cannot read the screenshot file's PNG: ") + png.message;
    return false;
  }
  // begin_read has already allocated libpng's state, so a refused size must free it here.
  if (!size_allowed(static_cast<int>(png.width), static_cast<int>(png.height), error)) {
    png_image_free(&png);
    return false;
  }
  // The format must be set before the stride and size macros run, because both depend on it. BGRA
  // is 4 bytes per pixel, so a 1920-wide image gets 7680-byte rows.
  png.format = PNG_FORMAT_BGRA;  // alpha, if any, lands in the byte the encoder ignores
  const auto stride = static_cast<int>(PNG_IMAGE_ROW_STRIDE(png));
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), stride, nullptr) == 0) {
    error = std::string("Error: cannot decode the screenshot file's PNG: ") + png.message;
    return false;
  }
  image.size = {static_cast<int>(png.width), static_cast<int>(png.height)};
  image.stride = stride;
  image.layout = PixelLayout::bgrx;
  return true;
}

bool decode_jpeg(std::span<const std::uint8_t> file, DecodedImage& image, std::string& error) {
  // tjDestroy as the deleter releases the decompressor on every return below.
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) {
    error = "Error: cannot create a JPEG decompressor";
    return false;
  }
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), file.data(), file.size(), &width, &height, &subsampling,
                          &colourspace) != 0) {
    error = std::string("Error: cannot read the screenshot file's JPEG: ") +
            tjGetErrorStr2(handle.get());
    return false;
  }
  if (!size_allowed(width, height, error)) return false;
  // Four bytes per pixel to match TJPF_BGRX. For 3840x2160 this is a 15360-byte stride and
  // 33,177,600 bytes; the size_t cast keeps the product from overflowing int.
  const int stride = width * 4;
  image.pixels.resize(static_cast<std::size_t>(stride) * height);
  if (tjDecompress2(handle.get(), file.data(), file.size(), image.pixels.data(), width, stride,
                    height, TJPF_BGRX, 0) != 0) {
    error = std::string("Error: cannot decode the screenshot file's JPEG: ") +
            tjGetErrorStr2(handle.get());
    return false;
  }
  image.size = {width, height};
  image.stride = stride;
  image.layout = PixelLayout::bgrx;
  return true;
}

}  // namespace

// The format is chosen from the leading bytes alone, whatever the file is called.
bool decode_screenshot_file(std::span<const std::uint8_t> file, DecodedImage& image,
                            std::string& error) {
  if (starts_with(file, kPngSignature)) return decode_png(file, image, error);
  // The JPEG start-of-image marker followed by the first byte of the next marker.
  constexpr std::array<std::uint8_t, 3> jpeg_start{0xff, 0xd8, 0xff};
  if (starts_with(file, jpeg_start)) return decode_jpeg(file, image, error);
  error = "Error: the screenshot file is neither PNG nor JPEG (" + std::to_string(file.size()) +
          " bytes)";
  return false;
}

}  // namespace talvora::capture
