// A capture library with scripted behaviour, exporting the seven functions of the real one plus
// fake_* controls for the tests. Compiled a second time with FAKE_OMIT_SOME_EXPORTS, which
// leaves out tv_stop_mic and tv_get_last_mic_error.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "talvora/capture.h"

namespace {

// Indices into Fake::source; the control header uses the same values.
enum Source { kMic = 0, kSystem = 1 };

// next_code is what the next start answers when the source is not running; the callback and its
// user pointer are kept only after a successful start and cleared by stop.
struct SourceState {
  std::int32_t next_code = TV_START_OK;
  bool running = false;
  AudioChunkCallback on_audio = nullptr;
  void* audio_user = nullptr;
  int starts = 0;
  int stops = 0;
};

// Every field is guarded by mutex.
struct Fake {
  std::mutex mutex;
  std::condition_variable released_cv;
  SourceState source[2];
  bool gate_results = false;  // results wait for fake_release_results
  // Once set, every waiting answer goes ahead; fake_gate_results and fake_reset clear it.
  bool released = false;
  // Unset and empty both read as no error.
  std::optional<std::string> last_error;
  int last_error_reads = 0;
  int frees = 0;
  std::int32_t screen_status = TV_CAPTURE_OK;
  std::string screen_bytes;
  std::vector<std::thread> answer_threads;
};

// Function-local static, so it is built on first use, one per loaded copy of the library.
Fake& fake() {
  static Fake instance;
  return instance;
}

// Allocated with malloc so that the std::free in tv_free_buffer matches; the terminator, when
// asked for, is not counted in the reported length.
std::uint8_t* copy_out(const std::string& bytes, bool terminate) {
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size() + (terminate ? 1 : 0)));
  std::memcpy(buffer, bytes.data(), bytes.size());
  if (terminate) buffer[bytes.size()] = 0;
  return buffer;
}

// Counts every call; a running source answers TV_START_ALREADY_RUNNING whatever next_code holds,
// and only TV_START_OK stores the callback.
void start(Source which, AudioChunkCallback on_audio, void* audio_user,
           StartResultCallback on_result, void* start_user) {
  auto& f = fake();
  std::int32_t code;
  bool gated;
  {
    std::lock_guard lock(f.mutex);
    auto& s = f.source[which];
    ++s.starts;
    code = s.running ? TV_START_ALREADY_RUNNING : s.next_code;
    if (code == TV_START_OK) {
      s.running = true;
      s.on_audio = on_audio;
      s.audio_user = audio_user;
    }
    // The gate is read under the lock, but the answer is given after the lock is released, so
    // on_result can call back into the library, for example to stop, without deadlocking on the
    // non-recursive mutex.
    gated = f.gate_results;
  }
  if (!gated) {
    on_result(code, start_user);
    return;
  }
  // Like a permission prompt: the answer comes later, from another thread.
  std::lock_guard lock(f.mutex);
  // The code is fixed at start time; the thread delivers it once released.
  f.answer_threads.emplace_back([code, on_result, start_user] {
    auto& f = fake();
    {
      std::unique_lock lock(f.mutex);
      // The predicate covers a release that came before the wait began.
      f.released_cv.wait(lock, [&] { return f.released; });
    }
    // Called without the lock, as in the ungated path.
    on_result(code, start_user);
  });
}

// Counts every call, even when the source is not running; later fake_emit calls return 0.
void stop(Source which) {
  auto& f = fake();
  std::lock_guard lock(f.mutex);
  auto& s = f.source[which];
  ++s.stops;
  s.running = false;
  s.on_audio = nullptr;
  s.audio_user = nullptr;
}

}  // namespace

extern "C" {

TV_EXPORT void tv_start_system_audio(AudioChunkCallback on_audio, void* audio_user_data,
                                     StartResultCallback on_result, void* start_user_data) {
  start(kSystem, on_audio, audio_user_data, on_result, start_user_data);
}
TV_EXPORT void tv_stop_system_audio(void) { stop(kSystem); }
TV_EXPORT void tv_start_mic(AudioChunkCallback on_audio, void* audio_user_data,
                            StartResultCallback on_result, void* start_user_data) {
  start(kMic, on_audio, audio_user_data, on_result, start_user_data);
}
#ifndef FAKE_OMIT_SOME_EXPORTS
TV_EXPORT void tv_stop_mic(void) { stop(kMic); }
#endif

// A non-OK status returns without writing the out parameters; empty bytes give a null buffer and
// length 0.
TV_EXPORT int32_t tv_capture_screen(uint8_t** out_buffer, int32_t* out_length) {
  auto& f = fake();
  std::lock_guard lock(f.mutex);
  if (f.screen_status != TV_CAPTURE_OK) return f.screen_status;
  *out_buffer = f.screen_bytes.empty() ? nullptr : copy_out(f.screen_bytes, false);
  *out_length = static_cast<int32_t>(f.screen_bytes.size());
  return TV_CAPTURE_OK;
}

// A null buffer is ignored and not counted in frees.
TV_EXPORT void tv_free_buffer(void* buffer) {
  if (buffer == nullptr) return;
  auto& f = fake();
  {
    std::lock_guard lock(f.mutex);
    ++f.frees;
  }
  std::free(buffer);
}

#ifndef FAKE_OMIT_SOME_EXPORTS
// Every read is counted, even when no error is set; the copy is NUL-terminated and the length
// excludes the terminator.
TV_EXPORT void tv_get_last_mic_error(uint8_t** out_buffer, int32_t* out_length) {
  auto& f = fake();
  std::lock_guard lock(f.mutex);
  ++f.last_error_reads;
  if (!f.last_error || f.last_error->empty()) {
    *out_buffer = nullptr;
    *out_length = 0;
    return;
  }
  *out_buffer = copy_out(*f.last_error, true);
  *out_length = static_cast<int32_t>(f.last_error->size());
}
#endif

// Controls.
TV_EXPORT void fake_reset(void) {
  // Resets every field except answer_threads; threads already waiting stay until
  // fake_join_answers.
  auto& f = fake();
  std::lock_guard lock(f.mutex);
  for (auto& s : f.source) s = SourceState{};
  f.gate_results = false;
  f.released = false;
  f.last_error.reset();
  f.last_error_reads = 0;
  f.frees = 0;
  f.screen_status = TV_CAPTURE_OK;
  f.screen_bytes.clear();
}
// Waits until every delayed start answer has been delivered.
TV_EXPORT void fake_join_answers(void) {
  // Threads are swapped out under the lock and joined after it, as each answering thread takes the
  // same lock before calling back.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(fake().mutex);
    threads.swap(fake().answer_threads);
  }
  for (auto& t : threads) t.join();
}
TV_EXPORT void fake_set_start_code(int which, int32_t code) {
  std::lock_guard lock(fake().mutex);
  // Used by the next start of that source that is not already running.
  fake().source[which].next_code = code;
}
TV_EXPORT void fake_set_last_error(const char* bytes, int32_t length) {
  std::lock_guard lock(fake().mutex);
  if (bytes == nullptr) {
    fake().last_error.reset();
  } else {
    // Stored with its exact length, so embedded zero bytes are kept.
    fake().last_error = std::string(bytes, static_cast<std::size_t>(length));
  }
}
TV_EXPORT void fake_gate_results(int gated) {
  std::lock_guard lock(fake().mutex);
  // Turning the gate on or off also clears released, so a new gate holds until the next release.
  fake().gate_results = gated != 0;
  fake().released = false;
}
TV_EXPORT void fake_release_results(void) {
  {
    std::lock_guard lock(fake().mutex);
    // Set under the lock; every waiter is woken after the lock is released.
    fake().released = true;
  }
  fake().released_cv.notify_all();
}
TV_EXPORT void fake_set_screen(int32_t status, const char* bytes, int32_t length) {
  std::lock_guard lock(fake().mutex);
  // A non-OK status makes tv_capture_screen ignore the bytes.
  fake().screen_status = status;
  fake().screen_bytes.assign(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(length));
}
TV_EXPORT int fake_starts(int which) {
  std::lock_guard lock(fake().mutex);
  return fake().source[which].starts;
}
TV_EXPORT int fake_stops(int which) {
  std::lock_guard lock(fake().mutex);
  return fake().source[which].stops;
}
TV_EXPORT int fake_running(int which) {
  std::lock_guard lock(fake().mutex);
  return fake().source[which].running ? 1 : 0;
}
TV_EXPORT int fake_frees(void) {
  std::lock_guard lock(fake().mutex);
  return fake().frees;
}
TV_EXPORT int fake_last_error_reads(void) {
  std::lock_guard lock(fake().mutex);
  return fake().last_error_reads;
}
// Delivers one chunk the way the capture threads do; false when the source is not running.
// The callback runs under the fake's lock, as the real library's stop waits for its callbacks.
TV_EXPORT int fake_emit(int which, const uint8_t* data, int32_t length) {
  // Returns 0 without calling when the source is stopped or has no callback; stop takes the same
  // lock, so it cannot clear the callback in the middle of a call.
  std::lock_guard lock(fake().mutex);
  auto& s = fake().source[which];
  if (!s.running || s.on_audio == nullptr) return 0;
  s.on_audio(data, length, s.audio_user);
  return 1;
}

}  // extern "C"
