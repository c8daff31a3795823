/*
 * Implements the audio channel as one shared ChannelCore, held by every AudioSender copy, the
 * AudioReceiver and any TickSource. Each sender registers on construction and unregisters on
 * release; when the last one goes, a ChannelEnd is queued behind everything already sent. Sender
 * messages are bounded by an atomic count kept apart from the queue's own capacity, and the
 * receiver gives a slot back each time it takes a chunk or Close. close() on the receiver stops
 * receiving and makes every later send fail as Closed.
 */
#include "audio/audio_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace talvora::audio {

namespace asio = boost::asio;

// The queue underneath is a concurrent_channel with room for the senders' messages plus one
// tick, one source-lost notice and one end marker. The senders' share is counted separately, so
// none of those can ever take a sender's place or find the queue full.
class ChannelCore {
 public:
  // The three extra slots hold the one tick, source-lost notice and end marker; a capacity of 256
  // gives a queue of 259.
  ChannelCore(const asio::any_io_executor& executor, std::size_t capacity)
      : queue_(executor, capacity + 3), capacity_(capacity) {}

  std::optional<TrySendError> send_message(DeepgramMessage message) {
    if (closed_.load(std::memory_order_acquire)) return TrySendError::Closed;
    // The slot is reserved before sending, so concurrent senders cannot overshoot: with 256
    // already counted, fetch_add returns 256, the reservation is undone and Full is returned.
    if (queued_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      return TrySendError::Full;
    }
    // Moves whichever alternative the DeepgramMessage holds into the same alternative of Received.
    Received item =
        std::visit([](auto&& m) -> Received { return std::move(m); }, std::move(message));
    if (!queue_.try_send(boost::system::error_code{}, std::move(item))) {
      // Only a closed queue refuses: the counts above leave room for every admitted message.
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      return TrySendError::Closed;
    }
    return std::nullopt;
  }

  void send_tick() {
    if (closed_.load(std::memory_order_acquire)) return;
    // A tick already waiting absorbs this one; the flag is cleared on refusal so it stands only
    // for a tick actually queued.
    if (tick_pending_.exchange(true, std::memory_order_acq_rel)) return;
    if (!queue_.try_send(boost::system::error_code{}, Received{Tick{}})) {
      tick_pending_.store(false, std::memory_order_release);
    }
  }

  void send_source_lost(std::string message) {
    if (closed_.load(std::memory_order_acquire)) return;
    // The flag stays set even if the queue refuses, so at most one report is ever attempted per
    // channel.
    if (lost_reported_.exchange(true, std::memory_order_acq_rel)) return;
    queue_.try_send(boost::system::error_code{}, Received{SourceLost{std::move(message)}});
  }

  bool has_senders() const { return senders_.load(std::memory_order_acquire) > 0; }
  const OneShot& senders_gone() const { return senders_gone_; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }

  void remove_sender() {
    // fetch_sub returns the previous count, so 1 means this was the last sender.
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The last sender is gone: everything queued so far is still delivered, then the end.
      queue_.try_send(boost::system::error_code{}, Received{ChannelEnd{}});
      senders_gone_.raise();
    }
  }

  asio::awaitable<Received> receive() {
    // Once ended, the queue is never awaited again, so repeated calls return at once.
    if (ended_) co_return ChannelEnd{};
    auto [ec, item] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    // An error means the queue was closed, as close() does, and that counts as the end.
    if (ec) {
      ended_ = true;
      co_return ChannelEnd{};
    }
    // Only sender messages release the slot reserved in send_message; a received tick lets the
    // next tick be queued.
    if (std::holds_alternative<AudioChunk>(item) || std::holds_alternative<Close>(item)) {
      queued_.fetch_sub(1, std::memory_order_acq_rel);
    } else if (std::holds_alternative<Tick>(item)) {
      tick_pending_.store(false, std::memory_order_release);
    } else if (std::holds_alternative<ChannelEnd>(item)) {
      ended_ = true;
    }
    co_return std::move(item);
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    ended_ = true;
    queue_.close();
  }

 private:
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Received)>;
  Queue queue_;
  const std::size_t capacity_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> senders_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> tick_pending_{false};
  std::atomic<bool> lost_reported_{false};
  OneShot senders_gone_;
  bool ended_ = false;  // touched only by the receiver
};

AudioSender::AudioSender(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {
  if (core_) core_->add_sender();
}

AudioSender::AudioSender(const AudioSender& other) : core_(other.core_) {
  if (core_) core_->add_sender();
}

// Copying first registers a new sender, then the move assignment releases the old core, so the
// count never drops to zero in between.
AudioSender& AudioSender::operator=(const AudioSender& other) {
  if (this != &other) {
    AudioSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The moved-from sender is left with no core, so its destructor unregisters nothing.
AudioSender::AudioSender(AudioSender&& other) noexcept : core_(std::move(other.core_)) {}

AudioSender& AudioSender::operator=(AudioSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

AudioSender::~AudioSender() { release(); }

// Resetting the core makes a second release do nothing, so move assignment followed by destruction
// counts once.
void AudioSender::release() {
  if (core_) {
    core_->remove_sender();
    core_.reset();
  }
}

std::optional<TrySendError> AudioSender::try_send(DeepgramMessage message) const {
  if (!core_) return TrySendError::Closed;
  return core_->send_message(std::move(message));
}

void AudioSender::report_source_lost(std::string message) const {
  if (core_) core_->send_source_lost(std::move(message));
}

void TickSource::tick() const {
  if (core_) core_->send_tick();
}

AudioReceiver::AudioReceiver(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

AudioReceiver::~AudioReceiver() { close(); }

asio::awaitable<Received> AudioReceiver::receive() {
  if (!core_) co_return ChannelEnd{};
  co_return co_await core_->receive();
}

bool AudioReceiver::has_senders() const { return core_ && core_->has_senders(); }

OneShot AudioReceiver::senders_gone() const {
  if (core_) return core_->senders_gone();
  OneShot gone;  // a receiver moved from has no senders
  gone.raise();
  return gone;
}

void AudioReceiver::close() {
  if (core_) core_->close();
}

std::pair<AudioSender, AudioReceiver> make_audio_channel(const asio::any_io_executor& executor,
                                                         std::size_t capacity) {
  // The AudioSender constructor registers the single initial sender on the shared core.
  auto core = std::make_shared<ChannelCore>(executor, capacity);
  return {AudioSender(core), AudioReceiver(core)};
}

}  // namespace talvora::audio
