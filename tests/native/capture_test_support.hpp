// Helpers for the capture library's tests: collecting what the callbacks deliver, reading the
// library's standard error, and comparing recorded speech with a reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/stderr_capture.hpp"
#include "talvora/capture.h"

namespace talvora::test {

// Collects audio chunks, and the TV_AUDIO_* notices, from an AudioChunkCallback (pass the recorder
// as the user data).
class AudioRecorder {
 public:
  static void on_audio(const uint8_t* data, int32_t length, void* self);

  std::vector<int32_t> notices() const;
  // Waits until a notice has come (false on timeout).
  bool wait_for_notice(std::chrono::milliseconds timeout);

  std::vector<int16_t> samples() const;
  std::vector<int32_t> chunk_lengths() const;
  std::size_t sample_count() const;
  void clear();
  // Waits until the recording holds at least `count` samples (false on timeout).
  bool wait_for_samples(std::size_t count, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<int16_t> samples_;
  std::vector<int32_t> lengths_;
  std::vector<int32_t> notices_;
};

// The share of a recording's energy at `frequency` (16 kHz samples), by the Goertzel algorithm:
// near 1 for a pure tone of that frequency, near 0 without it.
double tone_share(const int16_t* samples, std::size_t count, double frequency);

// The threads of this process now.
std::size_t thread_count();

// Collects the outcomes a StartResultCallback reports (pass the collector as the user data).
struct StartResults {
  static void on_result(int32_t code, void* self);
  std::mutex mutex;
  std::vector<int32_t> codes;
  std::vector<int32_t> take();
};

// Speech by espeak-ng as a WAV file to play (with silence around it), and the speech alone
// resampled by sox to 16 kHz mono s16.
struct Speech {
  std::string wav_file;
  std::vector<int16_t> reference;
};
Speech make_speech(const std::string& directory, const std::string& name, const std::string& text);

struct Match {
  double correlation = 0;  // normalised, at the best alignment
  double level_db = 0;     // recorded level relative to the reference
  double span_ms = 0;      // length of the recorded speech minus that of the reference
};
// Finds the reference inside the recording and compares them there.
Match find_speech(const std::vector<int16_t>& recording, const std::vector<int16_t>& reference);

std::string make_temp_directory();

// The library's own clients (named "Talvora"; their streams cannot outlive them) on the sound
// server that PULSE_SERVER names, by index.
std::vector<std::string> library_client_ids();
std::size_t library_clients();

}  // namespace talvora::test
