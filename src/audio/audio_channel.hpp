// The bounded audio channel between the capture callbacks and one recognition connection.
//
// Many producers, one consumer. Producers never wait: try_send fails at once when 256 messages
// are queued or the receiver is gone. The channel counts as closed for the receiver when every
// AudioSender copy has been dropped; messages queued before that are still delivered, followed
// by a ChannelEnd.
//
// Besides the senders' messages the receiver gets ticks from its own timer through the same
// queue, so it only ever awaits the channel (never a race between the channel and a timer, and
// never a cancelled receive).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/one_shot.hpp"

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

  // Non-blocking and callable from any thread; returns nothing on success.
  std::optional<TrySendError> try_send(DeepgramMessage message) const;
  // Tells the receiver, behind everything queued so far, that the capture behind this channel
  // can deliver no more audio. Non-blocking; only the first report of a channel counts, and it
  // never finds the queue full.
  void report_source_lost(std::string message) const;
  // Identifies the channel (equal for every sender and the receiver of one channel).
  const void* channel() const { return core_.get(); }

 private:
  void release();
  std::shared_ptr<ChannelCore> core_;
};

// A timer tick queued by the receiver's own timer (see TickSource).
struct Tick {};
// Every sender is gone and everything they queued has been received.
struct ChannelEnd {};
// The capture behind the channel ended for good (see AudioSender::report_source_lost).
struct SourceLost {
  std::string message;
};
using Received = std::variant<AudioChunk, Close, Tick, ChannelEnd, SourceLost>;

// Queues ticks for the receiver. Does not count as a sender and never blocks; at most one tick
// waits in the queue at a time, later ones are folded into it.
class TickSource {
 public:
  explicit TickSource(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  void tick() const;

 private:
  std::shared_ptr<ChannelCore> core_;
};

// The single receiving end. Dropping it (or close()) discards whatever is still queued and
// makes every later send fail as Closed.
class AudioReceiver {
 public:
  explicit AudioReceiver(std::shared_ptr<ChannelCore> core);
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&&) = delete;
  AudioReceiver(const AudioReceiver&) = delete;
  ~AudioReceiver();

  // The next item in queue order. After ChannelEnd or close() every call yields ChannelEnd.
  boost::asio::awaitable<Received> receive();
  TickSource tick_source() const { return TickSource(core_); }
  // Whether any sending end still exists (nobody can produce audio any more once none does).
  bool has_senders() const;
  // Raised when the last sending end is gone (has_senders() turns false for good).
  OneShot senders_gone() const;
  const void* channel() const { return core_.get(); }
  void close();

 private:
  std::shared_ptr<ChannelCore> core_;
};

// A new channel; completions of receive() run on the awaiting coroutine's executor.
std::pair<AudioSender, AudioReceiver> make_audio_channel(
    const boost::asio::any_io_executor& executor, std::size_t capacity = kAudioChannelCapacity);

}  // namespace talvora::audio
