// The executable's side of the capture library boundary: finding, loading and binding
// libTalvora once, starting and stopping captures, and adapting callbacks, codes and buffers.
//
// The library is opened once with the dynamic loader and never unloaded. Audio arrives on the
// library's threads and goes, copied and without waiting, into the sink its start was given; each
// start's outcome comes back through a one-shot result that the starting task awaits without
// holding a thread.
//
// The library's start and stop calls block: on Linux a start does the whole handshake with the
// sound server (up to four requests of up to 3 s each), and a stop waits for a start or a
// device change underway. They never run on the runtime's workers: a start makes its call on the
// application's blocking executor, and the stop functions are for callers that run them there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.hpp"
#include "core/app_handle.hpp"
#include "talvora/capture.h"

namespace talvora::capture {

// What became of a chunk handed to a sink.
enum class Delivery { Queued, Full, Closed };

// Where one capture's audio goes. Both members run on the library's threads: they must not wait,
// and whatever they throw is swallowed (the chunk is then lost).
struct AudioSink {
  // One chunk of 16-bit little-endian PCM, 16 kHz mono.
  std::function<Delivery(std::vector<std::uint8_t> pcm)> chunk;
  // The capture ended for good; the text says why.
  std::function<void(std::string message)> lost;
};

// The bound call table, copied out by value. The handle is never closed.
struct DylibFns {
  decltype(&tv_start_system_audio) start_system_audio = nullptr;
  decltype(&tv_stop_system_audio) stop_system_audio = nullptr;
  decltype(&tv_start_mic) start_mic = nullptr;
  decltype(&tv_stop_mic) stop_mic = nullptr;
  decltype(&tv_capture_screen) capture_screen = nullptr;
  decltype(&tv_free_buffer) free_buffer = nullptr;
  decltype(&tv_get_last_mic_error) get_last_mic_error = nullptr;
  void* handle = nullptr;
};

// Path of libTalvora.so: the installed resource directory under "binaries", else the build tree
// (in development builds TALVORA_DEV_LIBRARY_DIR replaces the build tree's directory).
Result<std::filesystem::path> resolve_helper_dylib(const AppHandle& app);

// Loads and binds the library unless a table is already bound (the path is then not compared).
Result<void> load_dylib(const std::filesystem::path& path);
Result<DylibFns> get_fns();

// The library's start call runs on app.blocking (in place without one); the task goes on, on its
// own executor, once the call has returned and its outcome is in.
boost::asio::awaitable<Result<void>> start_mic_capture_native(AppHandle app,
                                                              std::filesystem::path path,
                                                              AudioSink sink);
boost::asio::awaitable<Result<void>> start_system_audio_capture(AppHandle app,
                                                                std::filesystem::path path,
                                                                AudioSink sink);
// Never fail; with nothing running, or before any load, they do nothing harmful. Blocking calls.
void stop_mic_capture_native();
void stop_system_audio_capture();

std::optional<std::string> get_last_mic_error_description();

// The screenshot as base64 JPEG text.
Result<std::string> capture_screen_native(const std::filesystem::path& path);

}  // namespace talvora::capture
