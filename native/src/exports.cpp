// The library's C boundary: seven thin forwarders, the registry of running captures with its two
// locks, and the text of the last failed microphone start. A starting capture is handed the other
// running capture's sound-server connection to share. No exception leaves this file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "log_line.hpp"
#include "mic_capture.hpp"
#include "microphone_permission.hpp"
#include "screen_capture.hpp"
#include "system_audio_capture.hpp"
#include "talvora/capture.h"

namespace {

using talvora::capture::log_line;
using talvora::capture::MicCapture;
using talvora::capture::MicError;
using talvora::capture::MicPermission;
using talvora::capture::SystemAudioCapture;

// The registry, created on first use. globalLock guards the two capture slots; errorLock guards
// the last microphone error. A registered capture is held only here.
std::mutex& globalLock() {
  // Function-local statics, so the locks and slots are built on first use, whichever export is
  // called first.
  static std::mutex lock;
  return lock;
}
// The slot holds the registry's reference. The stop functions exchange it for null under
// globalLock and then stop the capture outside the lock.
std::shared_ptr<MicCapture>& micCapture() {
  static std::shared_ptr<MicCapture> slot;
  return slot;
}
std::shared_ptr<SystemAudioCapture>& systemAudioCapture() {
  static std::shared_ptr<SystemAudioCapture> slot;
  return slot;
}
std::mutex& errorLock() {
  static std::mutex lock;
  return lock;
}
std::string& lastMicErrorDescription() {
  static std::string text;
  return text;
}

// With globalLock: the sound-server connection of the other capture, which a starting capture
// shares, so that the library is one client of the server whichever captures run.
template <typename Capture>
std::shared_ptr<talvora::capture::SoundServer> serverBeside(const std::shared_ptr<Capture>& other) {
  // Yields null when the other slot is empty. Callers hold globalLock, so the other slot cannot be
  // replaced while it is read.
  return other ? other->sound_server() : nullptr;
}

// A null on_result is allowed; the outcome is then dropped.
void report(StartResultCallback on_result, int32_t code, void* user_data) {
  if (on_result != nullptr) on_result(code, user_data);
}

// Overwrites any earlier text. The text stays until the next failed start, and
// tv_get_last_mic_error reads it under the same lock.
void rememberMicError(const std::string& description) {
  std::lock_guard lock(errorLock());
  lastMicErrorDescription() = description;
}

// The return after the switch covers a kind value outside the three listed.
int32_t startCode(const MicError& error) {
  switch (error.kind) {
    case MicError::Kind::streamCreationFailed:
      return TV_START_FORMAT_ERROR;
    case MicError::Kind::recordingStartFailed:
      return TV_START_DEVICE_FAILED;
    case MicError::Kind::noInputDevice:
      return TV_START_NO_INPUT_DEVICE;
  }
  return TV_START_FORMAT_ERROR;
}

// Accepts only well-formed UTF-8. Lead bytes C0, C1 and F5 and up are rejected, and so are
// overlong forms, surrogates and code points above 0x10FFFF. For example, C3 A9 gives code 0x03,
// then (0x03 << 6) | 0x29 = 0xE9. That is at least 0x80, so it is accepted.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, code = lead & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off at the end. With two bytes left and extra = 1, i + 1 is still
    // inside the text.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, which is below 0x800 for a three-byte form, so it is rejected as
    // overlong.
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

void startMicInternal(AudioChunkCallback on_audio, void* audio_user_data,
                      StartResultCallback on_result, void* start_user_data) {
  // globalLock is held across construction and start, so two starts cannot both see an empty slot.
  // The other capture's slot also cannot change while its server is read.
  std::unique_lock lock(globalLock());
  if (micCapture()) {
    // The lock is released before every report, so the result callback may call back into the
    // library without blocking on this non-recursive mutex.
    lock.unlock();
    log_line("[mic] Mic capture already running");
    report(on_result, TV_START_ALREADY_RUNNING, start_user_data);
    return;
  }
  // `failure` is set when start returns an error. `unexpected` is set when something throws; then
  // failure may still be empty, and the else branch below reports it.
  std::optional<MicError> failure;
  std::string unexpected;
  try {
    auto capture = std::make_shared<MicCapture>(on_audio, audio_user_data);
    failure = capture->start(serverBeside(systemAudioCapture()));
    if (!failure) {
      // The capture is registered only on success. On an error it is dropped when `capture` leaves
      // the try block.
      micCapture() = std::move(capture);
      lock.unlock();
      report(on_result, TV_START_OK, start_user_data);
      return;
    }
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown error";
  }
  lock.unlock();
  if (failure) {
    const std::string description = failure->description();
    log_line("[mic] Failed to start capture: " + description);
    rememberMicError(description);
    report(on_result, startCode(*failure), start_user_data);
  } else {
    log_line("[mic] Failed to start capture (unexpected): " + unexpected);
    rememberMicError(unexpected);
    // An exception reports TV_START_FORMAT_ERROR, and its text becomes the last microphone error.
    report(on_result, TV_START_FORMAT_ERROR, start_user_data);
  }
}

}  // namespace

extern "C" {

TV_EXPORT void tv_start_mic(AudioChunkCallback on_audio, void* audio_user_data,
                            StartResultCallback on_result, void* start_user_data) {
  try {
    const MicPermission status = talvora::capture::microphone_permission_status();
    log_line("[mic] Permission status: " + std::to_string(static_cast<int>(status)) +
             " (0=notDetermined, 1=restricted, 2=denied, 3=authorized)");
    // Restricted and denied report at once without touching the registry. notDetermined returns
    // now and reports later from the permission callback. Only authorized falls through to start
    // here.
    switch (status) {
      case MicPermission::restricted:
      case MicPermission::denied:
        log_line("[mic] Microphone permission denied (status: " +
                 std::to_string(static_cast<int>(status)) + ")");
        report(on_result, TV_START_PERMISSION_DENIED, start_user_data);
        return;
      case MicPermission::notDetermined:
        log_line("[mic] Requesting microphone permission...");
        // The four arguments are captured by value, so the start runs with them whenever the
        // callback runs. The inner catch turns a throw into TV_START_FORMAT_ERROR.
        talvora::capture::request_microphone_permission([=](bool granted) {
          try {
            if (granted) {
              log_line("[mic] Microphone permission granted by user");
              startMicInternal(on_audio, audio_user_data, on_result, start_user_data);
            } else {
              log_line("[mic] Microphone permission denied by user");
              report(on_result, TV_START_PERMISSION_DENIED, start_user_data);
            }
          } catch (...) {
            report(on_result, TV_START_FORMAT_ERROR, start_user_data);
          }
        });
        return;
      case MicPermission::authorized:
        break;
    }
  } catch (...) {
    report(on_result, TV_START_FORMAT_ERROR, start_user_data);
    return;
  }
  try {
    startMicInternal(on_audio, audio_user_data, on_result, start_user_data);
  } catch (...) {
    report(on_result, TV_START_FORMAT_ERROR, start_user_data);
  }
}

TV_EXPORT void tv_stop_mic(void) {
  try {
    std::shared_ptr<MicCapture> capture;
    {
      std::lock_guard lock(globalLock());
      // The slot is emptied under the lock, but stop() runs with globalLock released, so a start
      // of either capture is not held up by it.
      capture = std::exchange(micCapture(), nullptr);
    }
    if (capture) capture->stop();
    // Drops this function's reference before logging.
    capture.reset();
    log_line("[mic] Microphone capture stopped");
  } catch (...) {
    // The capture, if any, is out of the registry; nothing may unwind into the caller.
  }
}

}  // extern "C"

namespace {
void startSystemAudioInternal(AudioChunkCallback on_audio, void* audio_user_data,
                              StartResultCallback on_result, void* start_user_data) {
  std::unique_lock lock(globalLock());
  if (systemAudioCapture()) {
    lock.unlock();
    log_line("[tap] System audio capture already running");
    report(on_result, TV_START_ALREADY_RUNNING, start_user_data);
    return;
  }
  std::string failure;
  std::shared_ptr<SystemAudioCapture> capture;
  try {
    capture = std::make_shared<SystemAudioCapture>(on_audio, audio_user_data);
    // Shares the microphone's sound-server connection when the microphone is running, and the
    // microphone does the same in reverse.
    if (const auto error = capture->start(serverBeside(micCapture()))) {
      failure = error->description();
    } else {
      systemAudioCapture() = std::move(capture);
      lock.unlock();
      report(on_result, TV_START_OK, start_user_data);
      return;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  lock.unlock();
  log_line("[tap] Failed to start capture: " + failure);
  // Runs after the lock is released, and only on a failed start. A capture that was constructed
  // gets teardown before it is dropped.
  if (capture) capture->teardown();
  capture.reset();
  report(on_result, TV_START_FORMAT_ERROR, start_user_data);
}
}  // namespace

extern "C" {

TV_EXPORT void tv_start_system_audio(AudioChunkCallback on_audio, void* audio_user_data,
                                     StartResultCallback on_result, void* start_user_data) {
  try {
    startSystemAudioInternal(on_audio, audio_user_data, on_result, start_user_data);
  } catch (...) {
    report(on_result, TV_START_FORMAT_ERROR, start_user_data);
  }
}

TV_EXPORT void tv_stop_system_audio(void) {
  try {
    std::shared_ptr<SystemAudioCapture> capture;
    {
      std::lock_guard lock(globalLock());
      capture = std::exchange(systemAudioCapture(), nullptr);
    }
    // Unlike tv_stop_mic, no log line is written.
    if (capture) capture->stop();
  } catch (...) {
  }
}

TV_EXPORT int32_t tv_capture_screen(uint8_t** out_buffer, int32_t* out_length) {
  // Either out-parameter being null fails without capturing, so nothing is allocated that could
  // not be handed back.
  if (out_buffer == nullptr || out_length == nullptr) return TV_CAPTURE_FAILED;
  try {
    return talvora::capture::runScreenCapture(out_buffer, out_length);
  } catch (...) {
    return TV_CAPTURE_FAILED;
  }
}

TV_EXPORT void tv_free_buffer(void* buffer) { std::free(buffer); }

TV_EXPORT void tv_get_last_mic_error(uint8_t** out_buffer, int32_t* out_length) {
  std::string text;
  try {
    std::lock_guard lock(errorLock());
    text = lastMicErrorDescription();
  } catch (...) {
    text.clear();
  }
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  // The stored text must be non-empty, valid UTF-8 and shorter than INT32_MAX. Otherwise both
  // out-parameters report a null buffer and length 0, as when no start has failed.
  if (!text.empty() && isValidUtf8(text) && text.size() < INT32_MAX) {
    buffer = static_cast<uint8_t*>(std::malloc(text.size() + 1));
    if (buffer != nullptr) {
      std::memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = 0;
      length = static_cast<int32_t>(text.size());
    }
  }
  if (out_buffer != nullptr) *out_buffer = buffer;
  if (out_length != nullptr) *out_length = length;
  // When only out_length was given, the buffer cannot be handed over, so it is freed here; the
  // length still reports the text size.
  if (out_buffer == nullptr) std::free(buffer);
}

}  // extern "C"
