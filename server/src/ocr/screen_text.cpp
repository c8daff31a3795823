#include "ocr/screen_text.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <turbojpeg.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "base/log.hpp"

namespace talvora::server::ocr {
namespace {

// Largest image read: above a 4K screen's size in each direction, and in pixels a little above two
// 4K screens side by side. The header is checked before any pixel is decoded.
constexpr long kMaxSide = 8192;
constexpr long kMaxPixels = 40'000'000;
constexpr int kDeadlineMs = 20'000;

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct Gray {
  std::vector<unsigned char> pixels;
  int width = 0;
  int height = 0;
};

Result<Gray> decode(std::string_view jpeg) {
  const auto unreadable = [] {
    return fail(Error::bad_request("The screenshot is not a readable JPEG"));
  };
  if (jpeg.size() < 4 || jpeg.size() > ULONG_MAX) return unreadable();
  TjHandle tj(tjInitDecompress());
  if (!tj) return fail(Error::internal("internal error"));
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, jpeg.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return unreadable();
  }
  if (width <= 0 || height <= 0) return unreadable();
  if (width > kMaxSide || height > kMaxSide ||
      static_cast<long>(width) * static_cast<long>(height) > kMaxPixels) {
    return fail(Error::too_large("The screenshot is too large to read (" + std::to_string(width) +
                                 "x" + std::to_string(height) + ")"));
  }
  Gray gray;
  gray.width = width;
  gray.height = height;
  gray.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // A truncated or corrupt stream is refused rather than read as the grey the decoder fills in,
  // and a progressive stream may not spend unbounded time on scans.
  if (tjDecompress2(tj.get(), data, jpeg.size(), gray.pixels.data(), width, 0, height, TJPF_GRAY,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return fail(Error::bad_request("The screenshot is truncated or corrupt"));
  }
  return gray;
}

// Language names as tesseract's data files are named: letters, digits, '_' and '+' between
// several. Anything else (a path) never reaches tesseract.
bool valid_language(std::string_view language) {
  if (language.empty() || language.size() > 64) return false;
  for (const char c : language) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '+';
    if (!ok) return false;
  }
  return language.front() != '+' && language.back() != '+';
}

struct TessDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using Tess = std::unique_ptr<tesseract::TessBaseAPI, TessDeleter>;

Result<std::string> recognize(const Gray& gray, const std::string& language) {
  Tess api(new tesseract::TessBaseAPI());
  // Tesseract's notes (resolution estimates, empty pages) are not the service's to log.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    logs::err({"ocr: no tesseract data for language ", language});
    return fail(Error::unavailable("Text recognition is not available for this language"));
  }
  api->SetVariable("preserve_interword_spaces", "1");
  api->SetPageSegMode(tesseract::PSM_AUTO);
  api->SetImage(gray.pixels.data(), gray.width, gray.height, 1, gray.width);
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(kDeadlineMs);
  if (api->Recognize(&monitor) != 0) {
    return fail(Error::unavailable("Reading the screenshot took too long"));
  }
  std::unique_ptr<char[]> text(api->GetUTF8Text());
  if (!text) return std::string();
  return std::string(text.get());
}

}  // namespace

Result<std::string> screen_text(std::string_view jpeg, std::string_view language) {
  if (!valid_language(language)) {
    return fail(Error::bad_request("Unknown text recognition language"));
  }
  try {
    auto gray = decode(jpeg);
    if (!gray) return fail(gray.error());
    return recognize(*gray, std::string(language));
  } catch (const std::bad_alloc&) {
    return fail(Error::too_large("The screenshot is too large to read"));
  } catch (const std::exception& e) {
    logs::err({"ocr: reading a screenshot failed: ", e.what()});
    return fail(Error::internal("internal error"));
  } catch (...) {
    return fail(Error::internal("internal error"));
  }
}

}  // namespace talvora::server::ocr
