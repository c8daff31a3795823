// The sound server the audio capture tests run against, chosen by TALVORA_TEST_SOUND_SERVER:
//   "pulseaudio" (or unset)  PulseAudio's own daemon (support/pulse_server.hpp)
//   "pipewire"               PipeWire with WirePlumber and pipewire-pulse, its PulseAudio server,
//                            on a private D-Bus, all in a runtime directory of their own
// Both offer the same devices: sink "speakers" (the default sink), sink "micfeed" whose monitor
// is remapped to the source "mic" (the default source). Construction starts it and points the
// whole process at it through PULSE_SERVER; every process it starts is stopped by its PID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_process.hpp"

namespace talvora::test {

class TestSoundServer {
 public:
  static std::unique_ptr<TestSoundServer> from_environment();
  virtual ~TestSoundServer() = default;

  // Starts it (again) with its devices; throws std::runtime_error when it does not come up.
  virtual void start() = 0;
  // SIGTERM by PID and wait; helpers first.
  virtual void stop() = 0;
  // SIGKILL by PID: the server its clients talk to dies without saying goodbye.
  virtual void kill() = 0;
  virtual bool is_pipewire() const = 0;
  // A source that is no sink's monitor, playing a sine of `hz`; and a sine of `hz` played into
  // `sink` until the server stops. PulseAudio has modules for both; pipewire-pulse has none, so
  // there a pipe source and a player are fed by sox.
  virtual void add_tone_source(const std::string& name, int hz) = 0;
  virtual void play_tone(const std::string& sink, int hz) = 0;

  CommandResult pactl(const std::vector<std::string>& args) const;
  // The lines of `pactl list short <what>`.
  std::vector<std::string> list(const std::string& what) const;
  // Plays a WAV file into a sink; wait() on the result to know it has been played.
  ScopedProcess play(const std::string& sink, const std::string& wav_file) const;
  // Keeps one reader on `source` until the server stops, so that an idle null sink delivers from
  // the first moment.
  void keep_warm(const std::string& source);

 protected:
  std::vector<ScopedProcess> helpers_;
};

}  // namespace talvora::test
