#include "capture/native_bridge.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_config.hpp"
#include "base/log.hpp"
#include "base/utf8_lossy.hpp"
#include "core/blocking.hpp"

namespace talvora::capture {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kLibraryFile = "libTalvora.so";

// The audio user data handed to the library: the sink of one capture.
struct SenderBox {
  explicit SenderBox(AudioSink s) : sink(std::move(s)) {}
  AudioSink sink;
};

struct LockedTable {
  std::mutex mutex;
  std::optional<DylibFns> fns;
};

struct LockedBox {
  std::mutex mutex;
  SenderBox* box = nullptr;
};

// Process-wide state of the bridge. The locks are held only for one read or replacement, never
// across a call into the library and never across an await.
LockedTable DYLIB;
LockedBox MIC_SENDER;
LockedBox SYSTEM_AUDIO_SENDER;
// The system-audio user data while a system-audio capture starts or runs; tells the two sources
// apart in the audio callback, which reads it without a lock.
std::atomic<void*> SYSTEM_AUDIO_PTR{nullptr};
std::atomic<bool> MIC_FIRST_CB{false};
std::atomic<bool> SYSTEM_AUDIO_FIRST_CB{false};

// The one-shot result of a start call. The library reports from whatever thread it likes; the
// starting task awaits it without blocking a thread.
class StartOutcome : public std::enable_shared_from_this<StartOutcome> {
 public:
  static constexpr std::int32_t kDroppedWithoutValue = -99;

  // The first value wins; later ones are ignored.
  void deliver(std::int32_t code) {
    std::move_only_function<void(std::int32_t)> waiter;
    {
      std::lock_guard lock(mutex_);
      if (code_) return;
      code_ = code;
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter(code);
  }

  asio::awaitable<std::int32_t> wait() {
    auto self = shared_from_this();
    auto initiation = [self](auto handler) { self->attach(std::move(handler)); };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::int32_t)>(
        initiation, asio::use_awaitable);
  }

 private:
  template <class Handler>
  static void complete(Handler handler, std::int32_t code) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor,
               [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
  }

  template <class Handler>
  void attach(Handler handler) {
    std::unique_lock lock(mutex_);
    if (code_) {
      const std::int32_t code = *code_;
      lock.unlock();
      complete(std::move(handler), code);
      return;
    }
    waiter_ = [handler = std::move(handler)](std::int32_t code) mutable {
      complete(std::move(handler), code);
    };
  }

  std::mutex mutex_;
  std::optional<std::int32_t> code_;
  std::move_only_function<void(std::int32_t)> waiter_;
};

// The start user data: the sending half of the one-shot. Dropped without a value it reports
// kDroppedWithoutValue.
class StartBox {
 public:
  explicit StartBox(std::shared_ptr<StartOutcome> outcome) : outcome_(std::move(outcome)) {}
  StartBox(const StartBox&) = delete;
  StartBox& operator=(const StartBox&) = delete;
  ~StartBox() { outcome_->deliver(StartOutcome::kDroppedWithoutValue); }

  void deliver(std::int32_t code) { outcome_->deliver(code); }

 private:
  std::shared_ptr<StartOutcome> outcome_;
};

// The lines the audio callback has to write. The callback only counts and flags, without any
// lock or blocking call; a thread of its own writes them: the first-chunk line at once, dropped
// chunks at most once a second per kind, with their count. A standard error that nobody drains
// then stalls that thread, never the capture.
class CallbackLog {
 public:
  CallbackLog() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~CallbackLog() {
    thread_.request_stop();
    wake();
  }
  CallbackLog(const CallbackLog&) = delete;
  CallbackLog& operator=(const CallbackLog&) = delete;

  void first_chunk(bool system, std::int32_t length) {
    (system ? first_system_ : first_mic_).store(length, std::memory_order_release);
    wake();
  }
  void dropped(Delivery why) {
    auto& count = why == Delivery::Full ? full_ : closed_;
    if (count.fetch_add(1, std::memory_order_acq_rel) == 0) wake();
  }

 private:
  void wake() {
    signals_.fetch_add(1, std::memory_order_release);
    signals_.notify_one();
  }

  static void report(std::atomic<std::uint32_t>& count, std::string_view line) {
    if (const std::uint32_t n = count.exchange(0, std::memory_order_acq_rel); n > 0) {
      logs::err(std::string(line) + " (" + std::to_string(n) + (n == 1 ? " chunk)" : " chunks)"));
    }
  }

  void run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    auto last_drop_line = Clock::time_point{};
    std::uint32_t seen = 0;
    while (!stop.stop_requested()) {
      signals_.wait(seen, std::memory_order_acquire);
      seen = signals_.load(std::memory_order_acquire);
      for (auto [first, label] : {std::pair{&first_mic_, "mic"}, {&first_system_, "system"}}) {
        if (const std::int32_t length = first->exchange(0, std::memory_order_acq_rel); length > 0) {
          logs::err(std::string("[audio-cb:") + label + "] First callback received \u2014 " +
                    std::to_string(length) + " bytes");
        }
      }
      if (full_.load(std::memory_order_acquire) == 0 &&
          closed_.load(std::memory_order_acquire) == 0) {
        continue;
      }
      std::this_thread::sleep_until(last_drop_line + std::chrono::seconds(1));
      last_drop_line = Clock::now();
      report(full_, "[audio-cb] Channel full, dropping audio chunk");
      report(closed_, "[audio-cb] Channel closed \u2014 Deepgram connection lost");
    }
  }

  std::atomic<std::int32_t> first_mic_{0};
  std::atomic<std::int32_t> first_system_{0};
  std::atomic<std::uint32_t> full_{0};
  std::atomic<std::uint32_t> closed_{0};
  std::atomic<std::uint32_t> signals_{0};
  std::jthread thread_;  // last: started when everything it uses exists
};

// Created by the first start, before the library can call back; lives until the process ends.
CallbackLog& callback_log() {
  static CallbackLog log;
  return log;
}

std::string notice_text(std::int32_t notice, bool system) {
  switch (notice) {
    case TV_AUDIO_NO_DEVICE:
      return system ? "No audio output device is left to record"
                    : "No microphone is left to record";
    case TV_AUDIO_SERVER_LOST:
      return "Lost the connection to the sound server (PulseAudio)";
    default:
      return "Capture ended (notice " + std::to_string(notice) + ")";
  }
}

void audio_data_callback(const std::uint8_t* data, std::int32_t length, void* user) noexcept {
  try {
    if (user == nullptr) return;
    const bool system = user == SYSTEM_AUDIO_PTR.load(std::memory_order_acquire);
    const auto* box = static_cast<const SenderBox*>(user);
    if (data == nullptr && length < 0) {  // the capture ended for good: the stream gives up
      if (box->sink.lost) box->sink.lost(notice_text(length, system));
      return;
    }
    if (data == nullptr || length <= 0) return;
    auto& first = system ? SYSTEM_AUDIO_FIRST_CB : MIC_FIRST_CB;
    if (!first.exchange(true, std::memory_order_acq_rel))
      callback_log().first_chunk(system, length);
    if (!box->sink.chunk) return;
    const Delivery delivery = box->sink.chunk(std::vector<std::uint8_t>(data, data + length));
    if (delivery != Delivery::Queued) callback_log().dropped(delivery);
  } catch (...) {
    // Nothing may unwind into the library; the chunk is lost.
  }
}

void start_result_callback(std::int32_t code, void* user) noexcept {
  if (user == nullptr) return;
  try {
    std::unique_ptr<StartBox> box(static_cast<StartBox*>(user));
    box->deliver(code);
  } catch (...) {
    // Nothing may unwind into the library; the starting task then reads the outcome as lost.
  }
}

std::string library_not_found(const fs::path& path) {
  return "Shared library not found at: " + path.string();
}

bool metadata_ok(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

fs::path dev_library_dir() {
  if (build::kDevSettings) {
    const char* dir = std::getenv("TALVORA_DEV_LIBRARY_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
  }
  return build::kDevLibraryDir;
}

std::unique_ptr<SenderBox> take_box(LockedBox& slot) {
  std::lock_guard lock(slot.mutex);
  return std::unique_ptr<SenderBox>(std::exchange(slot.box, nullptr));
}

// Stores the box unless the source already has one; false when it does.
bool store_box(LockedBox& slot, SenderBox* box) {
  std::lock_guard lock(slot.mutex);
  if (slot.box != nullptr) return false;
  slot.box = box;
  return true;
}

bool has_box(LockedBox& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.box != nullptr;
}

std::string mic_error_text(std::int32_t code, const std::string& last) {
  switch (code) {
    case TV_START_ALREADY_RUNNING:
      return "Mic capture is already running";
    case TV_START_NO_INPUT_DEVICE:
      return "No microphone found. Connect an audio input device and try again." +
             (last.empty() ? std::string() : " (" + last + ")");
    case TV_START_FORMAT_ERROR:
      return "Audio format error: " +
             (last.empty() ? std::string("unsupported mic format") : last) +
             ". Try a different microphone or check Settings > Sound > Input.";
    case TV_START_PERMISSION_DENIED:
      return "Microphone permission denied. Open Settings > Privacy > Microphone and enable "
             "access for Talvora, then restart the app.";
    case TV_START_DEVICE_FAILED:
      return "Microphone device failed to start." +
             (last.empty() ? std::string() : " " + last + " \u2014") +
             " Try disconnecting and reconnecting your microphone.";
    default:
      return "Mic capture failed (code " + std::to_string(code) + ")." +
             (last.empty() ? std::string() : " " + last);
  }
}

std::string system_error_text(std::int32_t code) {
  return "System audio capture failed to start (code " + std::to_string(code) +
         "). Check the PulseAudio sound server and the output device in Settings > Sound.";
}

// One start call of the library, made on app.blocking (in place without one): the Linux library
// talks to the sound server inside it. Then its outcome, awaited without holding a thread.
asio::awaitable<std::int32_t> call_start(AppHandle app, decltype(&tv_start_mic) start,
                                         void* audio_user) {
  auto outcome = std::make_shared<StartOutcome>();
  auto call = [start, audio_user, start_box = std::make_unique<StartBox>(outcome)]() mutable {
    start(&audio_data_callback, audio_user, &start_result_callback, start_box.release());
  };
  co_await run_blocking(app, std::move(call));
  co_return co_await outcome->wait();
}

}  // namespace

Result<fs::path> resolve_helper_dylib(const AppHandle& app) {
  if (app.shell != nullptr) {
    if (auto resources = app.shell->resource_dir()) {
      auto candidate = *resources / "binaries" / kLibraryFile;
      if (metadata_ok(candidate)) return candidate;
    }
  }
  auto candidate = dev_library_dir() / "binaries" / kLibraryFile;
  if (metadata_ok(candidate)) return candidate;
  return fail(AppError::audio(std::string(kLibraryFile) + " not found"));
}

Result<void> load_dylib(const fs::path& path) {
  std::lock_guard lock(DYLIB.mutex);
  if (DYLIB.fns) return {};
  // Linux paths are byte strings: they are passed to the loader unchanged.
  const std::string text = path.string();
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return fail(AppError::audio(
        "invalid shared library path: nul byte found in provided data at position: " +
        std::to_string(nul)));
  }
  void* handle = dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return fail(AppError::audio(std::string("dlopen failed: ") +
                                (error != nullptr ? error : "unknown error")));
  }
  static constexpr std::array<const char*, 7> kNames = {
      "tv_start_system_audio", "tv_stop_system_audio", "tv_start_mic",         "tv_stop_mic",
      "tv_capture_screen",     "tv_free_buffer",       "tv_get_last_mic_error"};
  std::array<void*, 7> symbols{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    dlerror();
    symbols[i] = dlsym(handle, kNames[i]);
    if (symbols[i] == nullptr) {
      // The handle is neither kept nor closed; the next call tries again from the start.
      const char* error = dlerror();
      return fail(AppError::audio(std::string("dlsym(") + kNames[i] +
                                  ") failed: " + (error != nullptr ? error : "unknown error")));
    }
  }
  DylibFns fns;
  fns.start_system_audio = reinterpret_cast<decltype(fns.start_system_audio)>(symbols[0]);
  fns.stop_system_audio = reinterpret_cast<decltype(fns.stop_system_audio)>(symbols[1]);
  fns.start_mic = reinterpret_cast<decltype(fns.start_mic)>(symbols[2]);
  fns.stop_mic = reinterpret_cast<decltype(fns.stop_mic)>(symbols[3]);
  fns.capture_screen = reinterpret_cast<decltype(fns.capture_screen)>(symbols[4]);
  fns.free_buffer = reinterpret_cast<decltype(fns.free_buffer)>(symbols[5]);
  fns.get_last_mic_error = reinterpret_cast<decltype(fns.get_last_mic_error)>(symbols[6]);
  fns.handle = handle;
  DYLIB.fns = fns;
  return {};
}

Result<DylibFns> get_fns() {
  std::lock_guard lock(DYLIB.mutex);
  if (!DYLIB.fns) return fail(AppError::audio("Shared library is not loaded"));
  return *DYLIB.fns;
}

asio::awaitable<Result<void>> start_mic_capture_native(AppHandle app, fs::path path,
                                                       AudioSink sink) {
  if (!metadata_ok(path)) co_return fail(AppError::audio(library_not_found(path)));
  if (has_box(MIC_SENDER)) co_return fail(AppError::audio("Mic capture is already running"));
  if (auto loaded = load_dylib(path); !loaded) co_return fail(loaded.error());
  auto fns = get_fns();
  if (!fns) co_return fail(fns.error());

  callback_log();
  auto box = std::make_unique<SenderBox>(std::move(sink));
  MIC_FIRST_CB.store(false, std::memory_order_release);
  // Checked again while storing: a start that raced past the first check finds the slot taken.
  if (!store_box(MIC_SENDER, box.get())) {
    co_return fail(AppError::audio("Mic capture is already running"));
  }
  void* audio_user = box.release();

  const std::int32_t code = co_await call_start(std::move(app), fns->start_mic, audio_user);
  if (code == TV_START_OK) co_return Result<void>{};

  take_box(MIC_SENDER).reset();  // drops the bridge's sink
  const std::string last = get_last_mic_error_description().value_or("");
  co_return fail(AppError::audio(mic_error_text(code, last)));
}

asio::awaitable<Result<void>> start_system_audio_capture(AppHandle app, fs::path path,
                                                         AudioSink sink) {
  if (!metadata_ok(path)) co_return fail(AppError::audio(library_not_found(path)));
  if (has_box(SYSTEM_AUDIO_SENDER)) {
    co_return fail(AppError::audio("System audio capture is already running"));
  }
  if (auto loaded = load_dylib(path); !loaded) co_return fail(loaded.error());
  auto fns = get_fns();
  if (!fns) co_return fail(fns.error());

  callback_log();
  auto box = std::make_unique<SenderBox>(std::move(sink));
  SYSTEM_AUDIO_FIRST_CB.store(false, std::memory_order_release);
  if (!store_box(SYSTEM_AUDIO_SENDER, box.get())) {
    co_return fail(AppError::audio("System audio capture is already running"));
  }
  void* audio_user = box.release();
  SYSTEM_AUDIO_PTR.store(audio_user, std::memory_order_release);

  const std::int32_t code =
      co_await call_start(std::move(app), fns->start_system_audio, audio_user);
  if (code == TV_START_OK) co_return Result<void>{};

  SYSTEM_AUDIO_PTR.store(nullptr, std::memory_order_release);
  take_box(SYSTEM_AUDIO_SENDER).reset();
  co_return fail(AppError::audio(system_error_text(code)));
}

void stop_mic_capture_native() {
  decltype(&tv_stop_mic) stop = nullptr;
  {
    std::lock_guard lock(DYLIB.mutex);
    if (DYLIB.fns) stop = DYLIB.fns->stop_mic;
  }
  if (stop != nullptr) stop();
  take_box(MIC_SENDER).reset();  // only after the library no longer calls back with it
}

void stop_system_audio_capture() {
  SYSTEM_AUDIO_PTR.store(nullptr, std::memory_order_release);
  decltype(&tv_stop_system_audio) stop = nullptr;
  {
    std::lock_guard lock(DYLIB.mutex);
    if (DYLIB.fns) stop = DYLIB.fns->stop_system_audio;
  }
  if (stop != nullptr) stop();
  take_box(SYSTEM_AUDIO_SENDER).reset();
}

std::optional<std::string> get_last_mic_error_description() {
  auto fns = get_fns();
  if (!fns) return std::nullopt;
  std::uint8_t* buffer = nullptr;
  std::int32_t length = 0;
  fns->get_last_mic_error(&buffer, &length);
  if (length <= 0 || buffer == nullptr) return std::nullopt;
  std::string text =
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer), std::size_t(length)));
  fns->free_buffer(buffer);
  return text;
}

Result<std::string> capture_screen_native(const fs::path& path) {
  if (!metadata_ok(path)) return fail(AppError::screen_capture(library_not_found(path)));
  if (auto loaded = load_dylib(path); !loaded) return fail(loaded.error());
  auto fns = get_fns();
  if (!fns) return fail(fns.error());
  std::uint8_t* buffer = nullptr;
  std::int32_t length = 0;
  const std::int32_t status = fns->capture_screen(&buffer, &length);
  if (status != TV_CAPTURE_OK) {
    std::string text = "Screen capture failed (code " + std::to_string(status) + ")";
    if (status == TV_CAPTURE_REFUSED)
      text += ": the screenshot was refused or cancelled on the desktop";
    return fail(AppError::screen_capture(std::move(text)));
  }
  if (buffer == nullptr || length <= 0) {
    return fail(AppError::screen_capture("Screen capture returned empty data"));
  }
  // Base64 text is ASCII: taken as it is, after a check that it is nothing else.
  std::string text(reinterpret_cast<const char*>(buffer), std::size_t(length));
  fns->free_buffer(buffer);
  const bool base64 = std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '/' || c == '=';
  });
  if (!base64)
    return fail(AppError::screen_capture("Screen capture returned data that is not base64"));
  return text;
}

}  // namespace talvora::capture
