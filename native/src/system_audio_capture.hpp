// System audio capture: records what the computer plays, without muting it, and delivers
// 16 kHz mono s16le chunks through the caller's AudioChunkCallback. The platform backend
// (src/<platform>/) implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "talvora/capture.h"

namespace talvora::capture {

// The platform's connection to the sound server, shared by the captures that run at once.
class SoundServer;

struct TapError {
  enum class Kind {
    connectFailed,
    monitorLookupFailed,
    defaultSinkLookupFailed,
    streamConnectFailed,
    recordingStartFailed,
    invalidFormat,
    streamCreationFailed
  };

  // The description text the caller sees (fixed per kind, with the PulseAudio error code).
  std::string description() const;

  Kind kind;
  std::int32_t status = 0;
};

class SystemAudioCapture {
 public:
  SystemAudioCapture(AudioChunkCallback callback, void* userData);
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // std::nullopt on success. `beside` is the server of a capture already running, which this one
  // shares while it can. A failed start leaves what it had created until teardown().
  std::optional<TapError> start(const std::shared_ptr<SoundServer>& beside = nullptr);
  // teardown() and the "stopped" log line. Safe in any state.
  void stop();
  // Releases whatever exists, newest first, without logging; also undoes a failed start. When it
  // returns no more audio callbacks run.
  void teardown();
  // The server this capture uses, for a capture started beside it; null when it holds none.
  std::shared_ptr<SoundServer> sound_server() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::capture
