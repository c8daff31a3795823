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

  // std::nullopt on success. A failed start leaves what it had created until teardown().
  std::optional<TapError> start();
  // teardown() and the "stopped" log line. Safe in any state.
  void stop();
  // Releases whatever exists, newest first, without logging; also undoes a failed start. When it
  // returns no more audio callbacks run.
  void teardown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::capture
