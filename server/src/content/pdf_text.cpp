/*
 * Turns PDF bytes into plain text with poppler, under size, page and text limits. pdf_to_text
 * silences poppler's messages once per process, then runs extract and maps any exception to an
 * error value: an allocation failure to too_large, anything else to bad_request. extract checks
 * the input, opens the document on the bytes in place, and joins each page's text with newlines
 * before trimming the whole.
 */
#include "content/pdf_text.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <exception>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/utf8_lossy.hpp"

namespace talvora::server::content {
namespace {

// Poppler reports every oddity of a file it reads; a hostile file makes thousands. None of them
// is ours to act on, so none reaches the log.
void drop_poppler_message(const std::string&, void*) {}

Result<std::string> extract(std::string_view bytes, const PdfLimits& limits) {
  // The size limit is checked first, so an oversize file is too_large rather than bad_request; the
  // INT_MAX check follows because poppler takes the length as an int.
  if (bytes.size() > limits.max_input_bytes) return fail(Error::too_large("The PDF is too large"));
  if (bytes.empty() || bytes.size() > INT_MAX) {
    return fail(Error::bad_request("The file is not a readable PDF"));
  }
  // Poppler reads the bytes in place; they outlive the document here.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return fail(Error::bad_request("The file is not a readable PDF"));
  if (document->is_locked() || document->is_encrypted()) {
    return fail(Error::bad_request("The PDF is encrypted"));
  }
  const int pages = document->pages();
  if (pages <= 0) return fail(Error::bad_request("The file is not a readable PDF"));
  if (pages > limits.max_pages) return fail(Error::too_large("The PDF has too many pages"));

  std::string text;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    // A page poppler cannot create is skipped rather than failing the file.
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // Written as a subtraction so the check cannot overflow; text.size() never exceeds
    // max_text_bytes at this point.
    if (utf8.size() > limits.max_text_bytes - text.size()) {
      return fail(Error::too_large("The PDF has too much text"));
    }
    // Pages with no text add no separator.
    if (!text.empty() && !utf8.empty()) text += '\n';
    text.append(utf8.data(), utf8.size());
  }
  // A file whose pages hold only whitespace is refused.
  const std::size_t first = text.find_first_not_of(" \t\r\n\f");
  if (first == std::string::npos)
    return fail(Error::bad_request("Could not extract text from PDF"));
  text.erase(text.find_last_not_of(" \t\r\n\f") + 1);
  text.erase(0, first);
  return utf8_lossy(text);
}

}  // namespace

Result<std::string> pdf_to_text(std::string_view bytes, const PdfLimits& limits) {
  static std::once_flag quiet;
  // The handler is installed once, before the first document is opened, even when several threads
  // call at the same time.
  std::call_once(quiet, [] { poppler::set_debug_error_function(drop_poppler_message, nullptr); });
  try {
    return extract(bytes, limits);
  } catch (const std::bad_alloc&) {
    return fail(Error::too_large("The PDF is too large"));
  } catch (const std::exception& e) {
    logs::err({"content: reading a PDF failed: ", e.what()});
    return fail(Error::bad_request("The file is not a readable PDF"));
  } catch (...) {
    return fail(Error::bad_request("The file is not a readable PDF"));
  }
}

}  // namespace talvora::server::content
