// The text of a PDF (a résumé), by poppler in this process: all pages in reading order, one page
// after another. Encrypted, broken and oversize files are refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::content {

struct PdfLimits {
  std::size_t max_input_bytes = 10 * 1024 * 1024;
  int max_pages = 100;
  std::size_t max_text_bytes = 1024 * 1024;
};

// Safe to call from several threads at once. Errors: bad_request (not a readable PDF, encrypted,
// no text), too_large (over a limit), internal.
Result<std::string> pdf_to_text(std::string_view bytes, const PdfLimits& limits = {});

}  // namespace talvora::server::content
