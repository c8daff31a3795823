// UTF-8 decoding that never fails: invalid sequences become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace talvora::platform {

// Copies valid UTF-8 unchanged and replaces each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace talvora::platform
