// The bounded audio channel between the capture callbacks and one recognition connection.
//
// Many producers, one consumer. Producers never wait: try_send fails at once when 256 messages
// are queued or the receiver is gone. The channel counts as closed for the receiver when every
// AudioSender copy has been dropped; messages queued before that are still delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace talvora::audio {

struct AudioChunk {
  std::vector<std::uint8_t> bytes;
};
struct Close {};
using DeepgramMessage = std::variant<AudioChunk, Close>;

inline constexpr std::size_t kAudioChannelCapacity = 256;

enum class TrySendError { Full, Closed };

class ChannelCore;  // defined in audio_channel.cpp

// A sending end. Copies share the channel; the last copy dropped closes it for the receiver.
class AudioSender {
 public:
  AudioSender() = default;  // an empty sender: every send fails as Closed
  explicit AudioSender(std::shared_ptr<ChannelCore> core);
  AudioSender(const AudioSender& other);
  AudioSender& operator=(const AudioSender& other);
  AudioSender(AudioSender&& other) noexcept;
  AudioSender& operator=(AudioSender&& other) noexcept;
  ~AudioSender();

  // Non-blocking; returns nothing on success.
  std::optional<TrySendError> try_send(DeepgramMessage message) const;

 private:
  void release();
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace talvora::audio
