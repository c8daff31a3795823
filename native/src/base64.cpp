#include "base64.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

namespace talvora::capture {

MallocText base64_encode(std::span<const std::uint8_t> data) {
  MallocText text;
  const std::size_t size = (data.size() + 2) / 3 * 4;
  text.bytes.reset(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1))));
  if (!text.bytes) return text;
  text.size = size;

  // EVP_EncodeBlock ends its output with a zero byte. Encode in blocks of whole 3-byte groups so
  // each block's zero lands where the next block starts; the last block goes through a small
  // scratch buffer, so nothing is written past the exact length.
  constexpr std::size_t kBlock = 3 * 4096;
  std::size_t in = 0;
  std::size_t out = 0;
  while (data.size() - in > kBlock) {
    out += static_cast<std::size_t>(
        EVP_EncodeBlock(text.bytes.get() + out, data.data() + in, static_cast<int>(kBlock)));
    in += kBlock;
  }
  unsigned char tail[kBlock / 3 * 4 + 1];
  const int written = EVP_EncodeBlock(tail, data.data() + in, static_cast<int>(data.size() - in));
  std::memcpy(text.bytes.get() + out, tail, static_cast<std::size_t>(written));
  return text;
}

}  // namespace talvora::capture
