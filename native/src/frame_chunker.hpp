// Re-buffers audio that arrives in irregular pieces into chunks of one fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "talvora/capture.h"

namespace talvora::capture {

// 16 kHz mono s16le, the delivery format of both audio sources.
inline constexpr std::uint32_t kDeliveryRate = 16000;
inline constexpr std::size_t kDeliveryBytesPerFrame = 2;

// Chunks of 50 ms (800 samples, 1600 bytes). Recognition sees speech at most 50 ms after it was
// recorded, the consumer's queue of 256 chunks holds almost 13 s of audio, and 20 callbacks a
// second per source keep the per-chunk costs (one message, one WebSocket frame) negligible.
inline constexpr std::size_t kChunkBytes = kDeliveryRate / 20 * kDeliveryBytesPerFrame;

class FrameChunker {
 public:
  FrameChunker(std::size_t chunk_bytes, AudioChunkCallback callback, void* user_data);

  // Appends bytes and delivers every chunk that becomes full. Never allocates.
  void push(const std::uint8_t* data, std::size_t size);
  // Appends `size` bytes of silence (a gap the sound server reported in the stream).
  void push_silence(std::size_t size);
  // Delivers what is buffered as one shorter chunk (whole samples only) and empties the buffer.
  void flush();

 private:
  void deliver(std::size_t size);

  std::vector<std::uint8_t> chunk_;
  std::size_t filled_ = 0;
  AudioChunkCallback callback_;
  void* user_data_;
};

}  // namespace talvora::capture
