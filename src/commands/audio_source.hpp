// What the start and stop commands of one capture source ("mic" or "system") share: the lock
// that keeps a start and a stop of the source apart, the count of stops that cancels a start still
// connecting, and turning the source off (by a stop, or when its recognition stream gives up).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_channel.hpp"
#include "audio/deepgram_client.hpp"
#include "capture/native_bridge.hpp"
#include "commands/async_mutex.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"

namespace talvora::commands {

struct CaptureSource {
  CaptureSource(const char* label_, Guarded<bool> AppState::*capturing_,
                Guarded<std::optional<audio::AudioSender>> AppState::*sender_,
                void (*stop_native_)())
      : label(label_), capturing(capturing_), sender(sender_), stop_native(stop_native_) {}

  const char* label;
  Guarded<bool> AppState::*capturing;
  Guarded<std::optional<audio::AudioSender>> AppState::*sender;
  void (*stop_native)();                // blocking: run on the blocking executor
  AsyncMutex lock;                      // held for a whole start or stop command
  std::atomic<std::uint64_t> stops{0};  // stop commands so far, counted before they wait
};

// The stops a start must not be cancelled by: those that came before it. Read before the start
// waits for the source's lock.
inline std::uint64_t stops_before(const CaptureSource& source) {
  return source.stops.load(std::memory_order_acquire);
}

// What a recognition stream needs of the application: its executor, the stored key, its shell.
audio::StreamHost stream_host(const AppHandle& app);

// The capture bridge's sink for a capture that feeds this recognition channel.
capture::AudioSink channel_sink(audio::AudioSender sender);

// Opens the source's recognition stream. A stop that arrives meanwhile cancels it, and so the
// start: it fails with audio::kConnectCancelled.
boost::asio::awaitable<Result<audio::AudioSender>> connect_source(
    AppHandle app, std::shared_ptr<CaptureSource> source, std::string key,
    std::uint64_t stops_seen);

// The last steps of a successful start: the flag on, the sender stored.
void mark_started(const AppHandle& app, CaptureSource& source, audio::AudioSender sender);

// The stop command: Close queued without waiting, the native capture stopped (on the blocking
// executor), the flag off.
boost::asio::awaitable<CommandResult> stop_source(AppHandle app,
                                                  std::shared_ptr<CaptureSource> source);

}  // namespace talvora::commands
