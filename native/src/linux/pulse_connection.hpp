// One connection to the PulseAudio server (also PipeWire's pulse server): a threaded main loop,
// its context and the server notifications that captures follow. Each capture owns one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <pulse/pulseaudio.h>

namespace talvora::capture::pulse {

// How long any request to the sound server may take before it counts as failed, so that a server
// that hangs cannot hang a start or a stop.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};

// Holds the main loop's lock for a scope. Never used on the loop's own thread.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct ServerInfo {
  std::string default_sink;    // empty when there is none
  std::string default_source;  // empty when there is none
};

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  pa_sample_spec sample_format{};
  bool is_monitor = false;  // carries what a sink plays
};

// Notifications, each called on the loop thread with the loop locked. They must not block and
// must not call back into the connection's blocking functions.
struct ConnectionEvents {
  std::function<void()> server_changed;            // defaults or server settings changed
  std::function<void(int error)> connection_lost;  // once, when a ready connection breaks
};

class PulseConnection {
 public:
  explicit PulseConnection(ConnectionEvents events);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects to the server the environment names; never spawns one. The loop thread, which also
  // delivers the audio, carries `thread_name`. 0 or a PA_ERR_* code.
  int connect(const char* client_name, const char* thread_name);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // This client's index on the server.
  std::uint32_t client_index() const;

  // Blocking queries; call from any thread but the loop's, without the loop lock.
  std::optional<ServerInfo> server_info(int& error);
  std::optional<SourceInfo> source_info(const std::string& name, int& error);

  // With the loop lock held: waits until done() holds, the timeout passes, or (when
  // `stop_on_failure`) the connection is no longer usable. Returns done().
  bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                   bool stop_on_failure = true);
  // With the loop lock held: whether the connection is still usable.
  bool good_locked() const;

  // No wait of this connection (connecting, requests, streams) lasts past `deadline`, for a caller
  // with a limit for all of them together. Call before connect().
  void limit_until(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

 private:
  // With the loop lock held: waits for a request's reply, cancelling it on timeout.
  bool finish_locked(pa_operation* operation, const bool& done, int& error);

  static void on_state(pa_context* context, void* self);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self);

  ConnectionEvents events_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  bool loss_reported_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace talvora::capture::pulse
