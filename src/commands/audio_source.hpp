// What the start and stop commands of one capture source (microphone or system audio) share: the
// lock that keeps a start and a stop of the source apart, the signal by which a stop cancels a
// start still connecting, and turning the source off (by a stop, or when its recognition stream
// gives up).
#pragma once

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
  CaptureSource(audio::AudioSource audio_, Guarded<bool> AppState::*capturing_,
                Guarded<std::optional<audio::AudioSender>> AppState::*sender_,
                void (*stop_native_)())
      : audio(audio_), capturing(capturing_), sender(sender_), stop_native(stop_native_) {}

  audio::AudioSource audio;  // names its recognition stream's events and log lines
  Guarded<bool> AppState::*capturing;
  Guarded<std::optional<audio::AudioSender>> AppState::*sender;
  void (*stop_native)();  // blocking: run on the blocking executor
  AsyncMutex lock;        // held for a whole start or stop command

  // A stop raises it before it waits for the lock: a start that took stops.next() before it
  // waited is cancelled.
  audio::SignalSeries stops;
};

// Stores the key the page gave (set_deepgram_key) and wakes the streams waiting for a new one.
void give_key(const AppHandle& app, std::string key);

// What a recognition stream needs of the application: its executor, the stored key, its shell.
audio::StreamHost stream_host(const AppHandle& app);

// The capture bridge's sink for a capture that feeds this recognition channel.
capture::AudioSink channel_sink(audio::AudioSender sender);

// Opens the source's recognition stream. `stopped`, the source's stops.next() taken before the
// start waited for the source's lock, cancels it at once when a stop raises it, and so the start:
// it fails with audio::kConnectCancelled.
boost::asio::awaitable<Result<audio::AudioSender>> connect_source(
    AppHandle app, std::shared_ptr<CaptureSource> source, std::string key, audio::OneShot stopped);

// The last steps of a successful start: the flag on, the sender stored.
void mark_started(const AppHandle& app, CaptureSource& source, audio::AudioSender sender);

// The stop command: Close queued without waiting, the native capture stopped (on the blocking
// executor), the flag off.
boost::asio::awaitable<CommandResult> stop_source(AppHandle app,
                                                  std::shared_ptr<CaptureSource> source);

}  // namespace talvora::commands
