// The text of a screenshot: the JPEG the app sends is decoded and read by tesseract. Lines are
// kept, and the leading spaces of indented lines where the layout shows them, so that code reads
// as code. Blocking (run it through http::offload); safe from several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::ocr {

// `language` is a tesseract language name ("eng", "eng+deu") whose data is in the system's
// tessdata. Errors: bad_request for input that is not a readable JPEG, too_large for an image over
// the size limit (refused from its header, before decoding), unavailable when the language data is
// missing or reading takes too long. A blank image gives empty text, not an error.
Result<std::string> screen_text(std::string_view jpeg, std::string_view language);

// The bounds screen_text keeps to; tests and tools may narrow them.
struct Limits {
  // Largest image read, checked in the JPEG's header before any pixel is decoded: above an 8K
  // screen's width, and in pixels a little above four 4K screens.
  long max_side = 8192;
  long max_pixels = 40'000'000;
  // Recognition stops after this long (the page layout found before it is not bounded by it, but
  // is a small part of the time).
  std::chrono::milliseconds deadline{20'000};
};

Result<std::string> screen_text(std::string_view jpeg, std::string_view language,
                                const Limits& limits);

}  // namespace talvora::server::ocr
