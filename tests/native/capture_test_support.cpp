/*
 * Helpers shared by the capture tests: recorders that collect what the library's C callbacks
 * deliver, queries of the sound server and the process, and signal analysis that finds a known
 * utterance in a recording. AudioRecorder and StartResults are passed to the library as the void*
 * user data of its callbacks. Each guards its vectors with a mutex, since callbacks arrive on
 * other threads. AudioRecorder wakes every waiter through one condition variable on each delivery.
 * make_speech produces a played WAV and a raw 16 kHz reference, and find_speech places that
 * reference in a recording, first by 10 ms level envelopes and then by waveform correlation near
 * that spot.
 */
#include "capture_test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/scoped_process.hpp"

namespace talvora::test {

void AudioRecorder::on_audio(const uint8_t* data, int32_t length, void* self) {
  auto* recorder = static_cast<AudioRecorder*>(self);
  // A null buffer with a negative length is a notice, not audio: the length itself is the code,
  // kept apart from the samples so sample counts are unaffected.
  if (data == nullptr && length < 0) {
    {
      std::lock_guard lock(recorder->mutex_);
      recorder->notices_.push_back(length);
    }
    // One condition variable serves both wait_for_samples and wait_for_notice; each waiter's
    // predicate decides whether this wake-up matters to it.
    recorder->grew_.notify_all();
    return;
  }
  {
    std::lock_guard lock(recorder->mutex_);
    const std::size_t old_size = recorder->samples_.size();
    // Length counts bytes, and an odd trailing byte is dropped: 1601 bytes give 800 samples and
    // copy 1600 bytes.
    recorder->samples_.resize(old_size + static_cast<std::size_t>(length) / 2);
    std::copy(data, data + (length / 2) * 2,
              reinterpret_cast<uint8_t*>(recorder->samples_.data() + old_size));
    // The byte count is kept unrounded, so tests can check the exact chunk sizes the library
    // delivered.
    recorder->lengths_.push_back(length);
  }
  recorder->grew_.notify_all();
}

std::vector<int16_t> AudioRecorder::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::vector<int32_t> AudioRecorder::chunk_lengths() const {
  std::lock_guard lock(mutex_);
  return lengths_;
}

std::size_t AudioRecorder::sample_count() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

void AudioRecorder::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
  // Notices are left in place, so a notice received before a clear still shows.
  lengths_.clear();
}

bool AudioRecorder::wait_for_samples(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns at once if the count is already reached, and false only when the timeout passes with
  // fewer samples.
  return grew_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
}

std::vector<int32_t> AudioRecorder::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

bool AudioRecorder::wait_for_notice(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] { return !notices_.empty(); });
}

// Goertzel filter at the 16 kHz rate. For a pure sine of amplitude A over N samples, the power
// comes to about (A·N/2)² and the energy to about A²·N/2, so dividing the power by energy·N/2
// gives about 1. Silence or an empty window gives 0.
double tone_share(const int16_t* samples, std::size_t count, double frequency) {
  if (count == 0) return 0;
  const double w = 2 * M_PI * frequency / 16000.0;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = samples[i];
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  if (energy <= 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return power / (energy * static_cast<double>(count) / 2);  // a pure tone gives about 1
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process.
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void StartResults::on_result(int32_t code, void* self) {
  auto* results = static_cast<StartResults*>(self);
  std::lock_guard lock(results->mutex);
  results->codes.push_back(code);
}

std::vector<int32_t> StartResults::take() {
  std::lock_guard lock(mutex);
  // Returns the codes and empties the list, so each check sees only the results since the previous
  // take.
  return std::exchange(codes, {});
}

std::vector<std::string> library_client_ids() {
  // The short listing names a client by its program (the test binary), so read the long one:
  // "Client #N" blocks with an application.name property.
  std::vector<std::string> ids;
  std::istringstream in(run_command({"pactl", "list", "clients"}).output);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    // "Client #" is eight characters, leaving the client index. Property lines follow their
    // header, so each name match is credited to the latest index.
    if (line.starts_with("Client #")) current = line.substr(8);
    if (line.find("application.name = \"Talvora") != std::string::npos) ids.push_back(current);
  }
  return ids;
}

std::size_t library_clients() { return library_client_ids().size(); }

std::string make_temp_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvora-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so the pattern becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Speech make_speech(const std::string& directory, const std::string& name, const std::string& text) {
  Speech speech;
  speech.wav_file = directory + "/" + name + ".wav";
  const std::string bare = directory + "/" + name + "-bare.wav";
  const std::string raw = directory + "/" + name + ".raw";
  // The played file starts with half a second of silence: a sound server starting a stream on an
  // idle sink lets its monitor miss the stream's first few tens of milliseconds.
  if (run_command({"espeak-ng", "-v", "en-us+klatt2", "-s", "170", "-w", bare, text}).exit_code !=
          0 ||
      run_command({"sox", bare, speech.wav_file, "pad", "0.5", "0.3"}).exit_code != 0 ||
      run_command({"sox", bare, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                   "raw", raw})
              .exit_code != 0) {
    throw std::runtime_error("cannot make speech " + name);
  }
  // The reference comes from the unpadded speech at 16 kHz mono s16, while the played file carries
  // 0.5 s of silence before and 0.3 s after.
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // An odd trailing byte of the raw file is ignored.
  speech.reference.resize(bytes.size() / 2);
  std::copy(bytes.begin(), bytes.begin() + speech.reference.size() * 2,
            reinterpret_cast<char*>(speech.reference.data()));
  return speech;
}

namespace {

constexpr std::size_t kFrame = 160;  // 10 ms at 16 kHz

std::vector<double> envelope(const std::vector<int16_t>& samples) {
  // One RMS value per 160-sample frame; a trailing partial frame is dropped.
  std::vector<double> out(samples.size() / kFrame);
  for (std::size_t f = 0; f < out.size(); ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += std::pow(samples[f * kFrame + i], 2);
    out[f] = std::sqrt(sum / kFrame);
  }
  return out;
}

double rms(const int16_t* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  // The max keeps a zero count from dividing by zero; it yields 0.
  return std::sqrt(sum / std::max<std::size_t>(count, 1));
}

// Length of the part where the 10 ms level stays above 2% of its peak, in ms.
double active_ms(const std::vector<double>& env) {
  const double peak = env.empty() ? 0 : *std::max_element(env.begin(), env.end());
  std::ptrdiff_t first = -1, last = -1;
  for (std::size_t f = 0; f < env.size(); ++f) {
    if (env[f] > 0.02 * peak) {
      if (first < 0) first = static_cast<std::ptrdiff_t>(f);
      last = static_cast<std::ptrdiff_t>(f);
    }
  }
  // If frames 3 through 7 exceed 2% of the peak, the result is 50 ms. An all-silent envelope gives
  // 0, because nothing exceeds a zero peak.
  return first < 0 ? 0 : double(last - first + 1) * 10;
}

}  // namespace

Match find_speech(const std::vector<int16_t>& recording, const std::vector<int16_t>& reference) {
  Match match;
  // A recording shorter than the reference, or a reference under one frame, returns the default
  // Match.
  if (recording.size() < reference.size() || reference.size() < kFrame) return match;
  // Coarse: align the 10 ms level envelopes.
  const auto rec_env = envelope(recording);
  const auto ref_env = envelope(reference);
  double best = -1;
  std::size_t best_frame = 0;
  for (std::size_t lag = 0; lag + ref_env.size() <= rec_env.size(); ++lag) {
    double dot = 0, norm = 0;
    for (std::size_t f = 0; f < ref_env.size(); ++f) {
      dot += rec_env[lag + f] * ref_env[f];
      norm += rec_env[lag + f] * rec_env[lag + f];
    }
    // Only the recording's norm is divided out; the reference's norm is the same at every lag, so
    // the ranking matches a full normalised correlation.
    const double score = norm > 0 ? dot / std::sqrt(norm) : 0;
    if (score > best) best = score, best_frame = lag;
  }
  // Fine: the waveforms, within 20 ms of the coarse alignment.
  const double ref_energy = std::pow(rms(reference.data(), reference.size()), 2) * reference.size();
  // 320 samples are 20 ms either side of the coarse match. The search is clamped at 0 and at the
  // last lag where the whole reference fits.
  const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(best_frame * kFrame);
  std::size_t best_lag = 0;
  for (std::ptrdiff_t lag = std::max<std::ptrdiff_t>(0, centre - 320);
       lag <= centre + 320 && std::size_t(lag) + reference.size() <= recording.size(); ++lag) {
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const double r = recording[std::size_t(lag) + i];
      dot += r * reference[i];
      energy += r * r;
    }
    const double c = energy > 0 ? dot / std::sqrt(energy * ref_energy) : 0;
    // Only a correlation above the current one replaces it; if none does, best_lag stays 0.
    if (c > match.correlation) match.correlation = c, best_lag = std::size_t(lag);
  }
  const double level = rms(recording.data() + best_lag, reference.size());
  // The recording's RMS over the matched stretch against the reference's: twice the amplitude
  // gives about +6 dB. The 1e-9 floor keeps a silent stretch from taking the log of zero.
  match.level_db = 20 * std::log10(std::max(level, 1e-9) / rms(reference.data(), reference.size()));
  const std::vector<int16_t> aligned(recording.begin() + best_lag,
                                     recording.begin() + best_lag + reference.size());
  // Positive when the recording's active part lasts longer than the reference's, negative when
  // shorter.
  match.span_ms = active_ms(envelope(aligned)) - active_ms(ref_env);
  return match;
}

}  // namespace talvora::test
