// The process-wide managed state. Every field has its own lock, held only for one read or
// replacement and never across a wait; no code path holds two of these locks at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/audio_channel.hpp"
#include "shell/native_window.hpp"

namespace talvora {

// A value behind its own mutex. Values used after the lock is released are copied or moved out.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value with a default-constructed one and returns the old value.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  std::shared_ptr<Guarded<std::optional<shell::NativeWindowPtrs>>> native_window =
      std::make_shared<Guarded<std::optional<shell::NativeWindowPtrs>>>();
  Guarded<bool> mic_capturing{false};
  Guarded<bool> system_audio_capturing{false};
  Guarded<std::optional<std::string>> deepgram_key;
  Guarded<std::optional<audio::AudioSender>> mic_sender;
  Guarded<std::optional<audio::AudioSender>> system_audio_sender;
  Guarded<std::optional<std::string>> pending_deep_link;
};

}  // namespace talvora
