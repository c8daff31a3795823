// The audio channel under load: every chunk arrives exactly once and in each producer's order,
// ticks mix in without taking a chunk's place, and the end of the channel follows the last
// queued message even when the queue was full when the last sender went away.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/audio_channel.hpp"

namespace talvora::audio {
namespace {

namespace asio = boost::asio;

// Producer in bytes 0–3 and sequence in bytes 4–7, in host byte order, so each received chunk
// names its sender and its place; numbers_of reads the same layout back.
AudioChunk numbered_chunk(std::uint32_t producer, std::uint32_t sequence) {
  AudioChunk chunk;
  chunk.bytes.resize(8);
  std::memcpy(chunk.bytes.data(), &producer, 4);
  std::memcpy(chunk.bytes.data() + 4, &sequence, 4);
  return chunk;
}

std::pair<std::uint32_t, std::uint32_t> numbers_of(const AudioChunk& chunk) {
  std::uint32_t producer = 0;
  std::uint32_t sequence = 0;
  std::memcpy(&producer, chunk.bytes.data(), 4);
  std::memcpy(&sequence, chunk.bytes.data() + 4, 4);
  return {producer, sequence};
}

struct Drained {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;
  std::size_t closes = 0;
  std::size_t ticks = 0;
  bool ended = false;
  bool received_after_end = false;
};

// Receives until the end of the channel, like the recognition writer does.
asio::awaitable<Drained> drain(AudioReceiver& receiver) {
  Drained out;
  for (;;) {
    // Any alternative other than a chunk, a Close or a Tick is taken as the end of the channel and
    // stops the loop.
    Received item = co_await receiver.receive();
    if (auto* chunk = std::get_if<AudioChunk>(&item)) {
      out.chunks.push_back(numbers_of(*chunk));
    } else if (std::holds_alternative<Close>(item)) {
      ++out.closes;
    } else if (std::holds_alternative<Tick>(item)) {
      ++out.ticks;
    } else {
      out.ended = true;
      break;
    }
  }
  // A receive after the end must report ChannelEnd again rather than wait or yield a message;
  // received_after_end is true otherwise.
  Received again = co_await receiver.receive();
  out.received_after_end = !std::holds_alternative<ChannelEnd>(again);
  co_return out;
}

TEST(AudioChannel, ManyProducersWithTicksLoseNothingAndEndAfterLastSender) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kChunksEach = 20000;
  asio::io_context io;
  auto [sender, receiver] = make_audio_channel(io.get_executor());
  // drain starts before any producer and runs on two io threads, so the queue empties while it
  // fills and producers meet Full and retry.
  auto drained = asio::co_spawn(io, drain(receiver), asio::use_future);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });

  std::atomic<bool> producing{true};
  // The ticker ticks as fast as it can until every producer is done, so ticks interleave with
  // chunks; only one arriving is required.
  std::thread ticker([&producing, ticks = receiver.tick_source()] {
    while (producing.load()) {
      ticks.tick();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  std::atomic<std::size_t> full_seen{0};
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    // On Full a producer yields and retries the same sequence number, so no number is skipped; any
    // other error fails the test.
    producers.emplace_back([p, own = sender, &full_seen] {
      for (std::uint32_t s = 0; s < kChunksEach; ++s) {
        for (;;) {
          auto error = own.try_send(numbered_chunk(p, s));
          if (!error) break;
          ASSERT_EQ(*error, TrySendError::Full);
          full_seen.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  // When the last producer thread ends and drops its copy, the receiver must see ChannelEnd after
  // the last queued chunk; that is what lets drained.get() return.
  sender = AudioSender();  // only the producers' copies keep the channel open now
  for (auto& t : producers) t.join();
  producing = false;
  ticker.join();

  Drained result = drained.get();
  for (auto& t : runners) t.join();

  EXPECT_TRUE(result.ended);
  EXPECT_FALSE(result.received_after_end);
  EXPECT_EQ(result.closes, 0u);
  EXPECT_GT(result.ticks, 0u);
  // 4 × 20000 = 80000 chunks must arrive. next[p] holds each producer's expected sequence, so a
  // loss, duplicate or reorder within one producer fails at the first mismatch, while producers
  // may interleave.
  ASSERT_EQ(result.chunks.size(), std::size_t{kProducers} * kChunksEach);
  std::vector<std::uint32_t> next(kProducers, 0);
  for (auto [p, s] : result.chunks) {
    ASSERT_LT(p, kProducers);
    ASSERT_EQ(s, next[p]) << "producer " << p << " out of order or duplicated";
    ++next[p];
  }
}

TEST(AudioChannel, FullQueueRefusesTheNextSenderMessageButStillEndsAndTicks) {
  asio::io_context io;
  auto [sender, receiver] = make_audio_channel(io.get_executor());
  for (std::uint32_t s = 0; s < kAudioChannelCapacity; ++s) {
    ASSERT_FALSE(sender.try_send(numbered_chunk(0, s))) << s;
  }
  EXPECT_EQ(sender.try_send(numbered_chunk(0, 999)), TrySendError::Full);
  // Close takes a place like a chunk and is refused when full, while the tick below still gets
  // through, as the count of 1 shows.
  EXPECT_EQ(sender.try_send(Close{}), TrySendError::Full);
  receiver.tick_source().tick();  // the timer's tick still finds room
  sender = AudioSender();         // the last sender leaves while the queue is full

  // Draining starts only after the last sender is gone, yet ChannelEnd must still come after all
  // queued chunks, in sequence 0 to capacity−1.
  auto drained = asio::co_spawn(io, drain(receiver), asio::use_future);
  io.run();
  Drained result = drained.get();
  EXPECT_TRUE(result.ended);
  EXPECT_EQ(result.ticks, 1u);
  ASSERT_EQ(result.chunks.size(), kAudioChannelCapacity);
  for (std::uint32_t s = 0; s < kAudioChannelCapacity; ++s) EXPECT_EQ(result.chunks[s].second, s);
}

TEST(AudioChannel, CloseIsDeliveredInQueueOrderAndRoomReturnsAfterReceiving) {
  asio::io_context io;
  // Capacity 3: chunk 0, a Close and chunk 1 fill it, so chunk 2 is refused.
  auto [sender, receiver] = make_audio_channel(io.get_executor(), 3);
  ASSERT_FALSE(sender.try_send(numbered_chunk(0, 0)));
  ASSERT_FALSE(sender.try_send(Close{}));
  ASSERT_FALSE(sender.try_send(numbered_chunk(0, 1)));
  EXPECT_EQ(sender.try_send(numbered_chunk(0, 2)), TrySendError::Full);

  auto first = asio::co_spawn(io, receiver.receive(), asio::use_future);
  io.run();
  // io.run returned once the receive finished; restart is needed before the context can run again.
  io.restart();
  ASSERT_TRUE(std::holds_alternative<AudioChunk>(first.get()));
  EXPECT_FALSE(sender.try_send(numbered_chunk(0, 3)));  // one place freed

  // keep holds the channel open, so the second receive yields the queued Close, in order after
  // chunk 0, not the end.
  AudioSender keep = sender;  // copies keep the channel open
  sender = AudioSender();
  auto second = asio::co_spawn(io, receiver.receive(), asio::use_future);
  io.run();
  EXPECT_TRUE(std::holds_alternative<Close>(second.get()));
}

TEST(AudioChannel, SendsFailAsClosedOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_audio_channel(io.get_executor());
  ASSERT_FALSE(sender.try_send(numbered_chunk(0, 0)));
  { AudioReceiver gone = std::move(receiver); }
  // With the receiver destroyed, sends of either kind fail as Closed, and so does a
  // default-constructed sender.
  EXPECT_EQ(sender.try_send(numbered_chunk(0, 1)), TrySendError::Closed);
  EXPECT_EQ(sender.try_send(Close{}), TrySendError::Closed);
  EXPECT_EQ(AudioSender().try_send(Close{}), TrySendError::Closed);
}

}  // namespace
}  // namespace talvora::audio
