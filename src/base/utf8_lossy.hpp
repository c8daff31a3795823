// Text from outside made valid UTF-8, by GLib's g_utf8_make_valid: each byte that is not part of a
// valid sequence, and each zero byte, becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace talvora {

std::string utf8_lossy(std::string_view bytes);

}  // namespace talvora
