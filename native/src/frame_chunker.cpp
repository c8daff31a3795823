/*
 * Copies incoming bytes, or zeros for reported gaps, into one fixed-size buffer and hands each
 * full buffer to the C callback; flush sends the partial rest, cut to whole samples.
 */
#include "frame_chunker.hpp"

#include <algorithm>
#include <cstring>

namespace talvora::capture {

FrameChunker::FrameChunker(std::size_t chunk_bytes, AudioChunkCallback callback, void* user_data)
    : chunk_(chunk_bytes), callback_(callback), user_data_(user_data) {}

void FrameChunker::push(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // One push may fill and deliver several chunks in turn.
    const std::size_t take = std::min(size, chunk_.size() - filled_);
    std::memcpy(chunk_.data() + filled_, data, take);
    filled_ += take;
    data += take;
    size -= take;
    if (filled_ == chunk_.size()) deliver(filled_);
  }
}

void FrameChunker::push_silence(std::size_t size) {
  while (size > 0) {
    const std::size_t take = std::min(size, chunk_.size() - filled_);
    std::memset(chunk_.data() + filled_, 0, take);
    filled_ += take;
    size -= take;
    if (filled_ == chunk_.size()) deliver(filled_);
  }
}

void FrameChunker::flush() {
  // With 2-byte frames, 1601 buffered bytes deliver 1600, and the odd byte is dropped rather than
  // carried over.
  const std::size_t whole = filled_ - filled_ % kDeliveryBytesPerFrame;
  if (whole > 0) deliver(whole);
  filled_ = 0;
}

void FrameChunker::deliver(std::size_t size) {
  if (callback_ != nullptr) callback_(chunk_.data(), static_cast<std::int32_t>(size), user_data_);
  filled_ = 0;
}

}  // namespace talvora::capture
