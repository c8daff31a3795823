// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace talvora::capture {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct MallocText {
  std::unique_ptr<std::uint8_t[], FreeDeleter> bytes;  // allocated with malloc
  std::size_t size = 0;
};

// The base64 text of `data` in a malloc'd buffer of exactly its length, with no terminating zero.
// An empty `bytes` when the allocation fails.
MallocText base64_encode(std::span<const std::uint8_t> data);

}  // namespace talvora::capture
