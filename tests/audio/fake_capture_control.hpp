// The test side of the scripted capture library: opens the same file the bridge loads (so both
// share one instance) and reaches its fake_* controls.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvora::test {

// Both paths come from build definitions; the second is the build without tv_stop_mic and
// tv_get_last_mic_error.
inline std::filesystem::path fake_library_path() { return TALVORA_FAKE_LIBRARY; }
inline std::filesystem::path fake_library_missing_exports_path() {
  return TALVORA_FAKE_LIBRARY_MISSING_EXPORTS;
}

class FakeCaptureLibrary {
  template <class Signature, class... Args>
  auto call(const char* name, Args... args) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("missing control ") + name);
    return reinterpret_cast<Signature*>(symbol)(args...);
  }
  void* handle_ = nullptr;

 public:
  // Same values as the library's own source indices, passed as int.
  enum Source { kMic = 0, kSystem = 1 };

  // RTLD_NOW resolves every symbol at open; reset puts the shared instance back to its defaults,
  // since its state lives in the library, not in this object.
  explicit FakeCaptureLibrary(const std::filesystem::path& path = fake_library_path()) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    reset();
  }
  // Answer threads are joined before dlclose, so none is still running library code when this
  // handle is closed.
  ~FakeCaptureLibrary() {
    join_answers();
    dlclose(handle_);
  }
  // Not copyable: two copies would close the handle twice.
  FakeCaptureLibrary(const FakeCaptureLibrary&) = delete;
  FakeCaptureLibrary& operator=(const FakeCaptureLibrary&) = delete;

  void reset() { call<void()>("fake_reset"); }
  void set_start_code(Source s, std::int32_t code) {
    call<void(int, std::int32_t)>("fake_set_start_code", s, code);
  }
  // A null text clears the error; otherwise its byte length is passed along.
  void set_last_error(const char* text) {
    call<void(const char*, std::int32_t)>(
        "fake_set_last_error", text,
        text == nullptr ? 0 : static_cast<std::int32_t>(std::string_view(text).size()));
  }
  void gate_results(bool gated) { call<void(int)>("fake_gate_results", gated ? 1 : 0); }
  void release_results() { call<void()>("fake_release_results"); }
  // Waits until the library's answering threads have finished calling back.
  void join_answers() { call<void()>("fake_join_answers"); }
  void set_screen(std::int32_t status, std::string_view bytes) {
    call<void(std::int32_t, const char*, std::int32_t)>("fake_set_screen", status, bytes.data(),
                                                        static_cast<std::int32_t>(bytes.size()));
  }
  // Counts since the last reset.
  int starts(Source s) { return call<int(int)>("fake_starts", s); }
  int stops(Source s) { return call<int(int)>("fake_stops", s); }
  bool running(Source s) { return call<int(int)>("fake_running", s) != 0; }
  int frees() { return call<int()>("fake_frees"); }
  int last_error_reads() { return call<int()>("fake_last_error_reads"); }
  // False when the source is not running or has no callback; data goes to the callback unchanged.
  bool emit(Source s, const void* data, std::int32_t length) {
    return call<int(int, const std::uint8_t*, std::int32_t)>(
               "fake_emit", s, static_cast<const std::uint8_t*>(data), length) != 0;
  }
};

}  // namespace talvora::test
