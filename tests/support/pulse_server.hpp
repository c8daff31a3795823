// A private PulseAudio daemon for one test process, in a runtime directory of its own:
//   sink "speakers"  the default sink (what the computer plays)
//   sink "micfeed"   whose monitor is remapped to the source "mic", the default source
// Construction starts it and points the whole process at it (PULSE_SERVER, and a client
// configuration without autospawn, so nothing ever starts a daemon of its own). Helpers started
// through it and the daemon itself are stopped by PID.
#pragma once

#include <string>
#include <vector>

#include "support/scoped_process.hpp"

namespace talvora::test {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the daemon (again); throws std::runtime_error when it does not come up.
  void start();
  // SIGTERM by PID and wait; helpers are stopped first.
  void stop();
  // SIGKILL by PID: the server dies without saying goodbye to its clients.
  void kill();
  bool running();

  const std::string& directory() const { return directory_; }

  CommandResult pactl(const std::vector<std::string>& args) const;
  // The lines of `pactl list short <what>` ("source-outputs", "clients", ...).
  std::vector<std::string> list(const std::string& what) const;
  // Plays a WAV file into a sink; wait() on the result to know it has been played.
  ScopedProcess play(const std::string& sink, const std::string& wav_file) const;
  // Keeps one reader on `source` for the daemon's lifetime, so that an idle null sink delivers
  // from the first moment instead of up to 2 s late.
  void keep_warm(const std::string& source);

 private:
  std::string directory_;
  ScopedProcess daemon_;
  std::vector<ScopedProcess> helpers_;
};

}  // namespace talvora::test
