// The recognition service's result frames: any text is either refused with a description or
// read into a response whose event payload serialises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/deepgram_response.hpp"
#include "base/invoke_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvora::audio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = parse_deepgram_response(text);
  if (!response) {
    if (response.error().empty()) std::abort();
    return 0;
  }
  if (auto event = transcript_event(*response)) {
    const std::string json = talvora::json_text(transcript_payload(*event));
    if (!nlohmann::json::accept(json)) std::abort();
    (void)utf8_prefix(event->text, size % 97);
  }
  return 0;
}
