/*
 * Walks the bytes once, copying ASCII and every well-formed sequence unchanged and writing one
 * U+FFFD for each byte that cannot start a sequence and for each started sequence that breaks off.
 */
#include "platform/utf8_lossy.hpp"

namespace talvora::platform {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte narrows with the lead, which rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      second_low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      second_high = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
      length = 4;
      second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      second_high = 0x8F;  // nothing above U+10FFFF
    }
    // Stray continuation bytes (0x80 to 0xBF) and the leads C0, C1 and F5 to FF start no sequence
    // and are replaced one byte at a time.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool valid = k < n && at(k) >= second_low && at(k) <= second_high;
    if (valid) {
      for (++k; k < i + length; ++k) {
        if (k >= n || at(k) < 0x80 || at(k) > 0xBF) {
          valid = false;
          break;
        }
      }
    }
    if (!valid) {
      out += kReplacement;  // the lead and the continuation bytes that fitted so far
      // Resumes at the byte that failed, so it is read again. For E2 82 41, one U+FFFD replaces E2
      // 82, and 41 then goes through as ASCII.
      i = k;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace talvora::platform
