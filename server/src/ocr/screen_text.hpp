// The text of a screenshot: the JPEG the app sends is decoded and read by tesseract. Lines are
// kept, and the leading spaces of indented lines where the layout shows them, so that code reads
// as code. Blocking (run it through http::offload); safe from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::ocr {

// `language` is a tesseract language name ("eng", "eng+deu") whose data is in the system's
// tessdata. Errors: bad_request for input that is not a readable JPEG, too_large for an image over
// the size limit (refused from its header, before decoding), unavailable when the language data is
// missing or reading takes too long. A blank image gives empty text, not an error.
Result<std::string> screen_text(std::string_view jpeg, std::string_view language);

}  // namespace talvora::server::ocr
