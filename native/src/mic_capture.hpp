// Microphone capture: records the default input device and delivers 16 kHz mono s16le chunks
// through the caller's AudioChunkCallback. The platform backend (src/<platform>/) implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "talvora/capture.h"

namespace talvora::capture {

// The platform's connection to the sound server, shared by the captures that run at once.
class SoundServer;

struct MicError {
  enum class Kind { streamCreationFailed, recordingStartFailed, noInputDevice };

  static MicError streamCreationFailed(std::string detail) {
    return {Kind::streamCreationFailed, std::move(detail)};
  }
  static MicError recordingStartFailed(std::string text) {
    return {Kind::recordingStartFailed, std::move(text)};
  }
  static MicError noInputDevice() { return {Kind::noInputDevice, {}}; }

  // The fixed description text; it names the platform's audio facility.
  std::string description() const;

  Kind kind;
  std::string detail;
};

class MicCapture {
 public:
  MicCapture(AudioChunkCallback callback, void* userData);
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Builds and starts a fresh capture on the current default input; std::nullopt on success.
  // `beside` is the server of a capture already running, which this one shares while it can.
  // Failures other than MicError (out of memory, no threads) are thrown as std::exception.
  std::optional<MicError> start(const std::shared_ptr<SoundServer>& beside = nullptr);
  // Records again, from the device that is now the default; failures are only logged.
  void restart();
  // Stops delivery; when it returns no more audio callbacks run. Safe in any state.
  void stop();
  // The server this capture uses, for a capture started beside it; null when it holds none.
  std::shared_ptr<SoundServer> sound_server() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::capture
