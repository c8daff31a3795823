/*
 * Drives one libpulse threaded main loop and its context. connect() starts the loop thread and
 * blocks until the context is ready. Each query is an asynchronous operation whose callback sets a
 * flag and signals the loop while the caller sleeps in wait_locked under the loop lock. The state
 * and subscription callbacks pass a lost connection (once, and only after it was ready) and server
 * changes to the owner's events. Each wait is bounded by a timer on the loop, shortened further by
 * the optional overall deadline.
 */
#include "linux/pulse_connection.hpp"

#include <pulse/rtclock.h>

#include <algorithm>

namespace talvora::capture::pulse {

PulseConnection::PulseConnection(ConnectionEvents events) : events_(std::move(events)) {}

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    {
      // Callbacks are cleared before the disconnect, so that no state change it causes reaches
      // on_state or on_event for an object being destroyed.
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  if (loop_ != nullptr) {
    pa_threaded_mainloop_stop(loop_);  // joins the loop thread: no callback runs after this
    pa_threaded_mainloop_free(loop_);
  }
}

int PulseConnection::connect(const char* client_name, const char* thread_name) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return PA_ERR_INTERNAL;
  pa_threaded_mainloop_set_name(loop_, thread_name);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
  if (context_ == nullptr) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
  pa_context_set_subscribe_callback(context_, &PulseConnection::on_event, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return pa_context_errno(context_);
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return PA_ERR_INTERNAL;

  LoopLock lock(loop_);
  // The predicate itself ends the wait on a failed or terminated state, so the generic failure
  // check is switched off here.
  wait_locked(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      kServerTimeout, false);
  // Not ready: the context's own error, or PA_ERR_TIMEOUT when the timer ended the wait before any
  // error was recorded.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    const int error = pa_context_errno(context_);
    return error != PA_OK ? error : PA_ERR_TIMEOUT;
  }
  // From here on a broken connection is reported through connection_lost; a failure while still
  // connecting comes back as connect()'s error code instead.
  ready_ = true;
  if (events_.server_changed) {
    // Subscribed only when someone listens; the operation's result is not awaited, and it is
    // released at once.
    pa_operation* subscribe =
        pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (subscribe != nullptr) pa_operation_unref(subscribe);
  }
  return PA_OK;
}

std::uint32_t PulseConnection::client_index() const {
  LoopLock lock(loop_);
  return pa_context_get_index(context_);
}

bool PulseConnection::good_locked() const {
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

bool PulseConnection::wait_locked(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout, bool stop_on_failure) {
  // The wait never outlasts the overall deadline: with 1200 ms left and a 3000 ms timeout it waits
  // 1200 ms; a deadline already past clamps to 0, so the timer fires at once.
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
  }
  struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
  } deadline{loop_};
  const pa_usec_t at = pa_rtclock_now() +
                       static_cast<pa_usec_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  // The timer runs on the loop thread; it marks `deadline` and signals, so the sleeping caller
  // wakes and sees the time is up.
  pa_time_event* timer = pa_context_rttime_new(
      context_, at,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* d = static_cast<Deadline*>(data);
        d->passed = true;
        pa_threaded_mainloop_signal(d->loop, 0);
      },
      &deadline);
  // pa_threaded_mainloop_wait releases the loop lock while asleep and retakes it before returning;
  // every reply callback and on_state signal, so each wake rechecks all three conditions.
  while (!done() && !deadline.passed && !(stop_on_failure && !good_locked())) {
    pa_threaded_mainloop_wait(loop_);
  }
  // Freed with the lock held, before `deadline` leaves this stack, so the timer callback can never
  // write into a frame that is gone.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

bool PulseConnection::finish_locked(pa_operation* operation, const bool& done, int& error) {
  // No operation means the request could not even be sent; the context's error says why.
  if (operation == nullptr) {
    error = pa_context_errno(context_);
    return false;
  }
  const bool finished = wait_locked([&done] { return done; }, kServerTimeout);
  if (!finished) {
    pa_operation_cancel(operation);  // its callback will not run any more
    // A timeout on a live connection reads as PA_ERR_TIMEOUT; on a broken one, the context's error
    // is more telling.
    error = good_locked() ? PA_ERR_TIMEOUT : pa_context_errno(context_);
  }
  pa_operation_unref(operation);
  return finished;
}

std::optional<ServerInfo> PulseConnection::server_info(int& error) {
  struct Reply {
    pa_threaded_mainloop* loop;
    bool done = false;
    std::optional<ServerInfo> info;
  } reply{loop_, false, std::nullopt};
  LoopLock lock(loop_);
  pa_operation* operation = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* r = static_cast<Reply*>(data);
        try {
          if (info != nullptr) {
            r->info = ServerInfo{info->default_sink_name ? info->default_sink_name : "",
                                 info->default_source_name ? info->default_source_name : ""};
          }
        } catch (...) {
          r->info.reset();  // read as "no answer"; nothing may unwind into libpulse
        }
        r->done = true;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &reply);
  if (!finish_locked(operation, reply.done, error)) return std::nullopt;
  // An answer carrying no info (null, or copying it threw) still ends as a failure with the
  // context's error.
  if (!reply.info) error = pa_context_errno(context_);
  return reply.info;
}

std::optional<SourceInfo> PulseConnection::source_info(const std::string& name, int& error) {
  struct Reply {
    pa_threaded_mainloop* loop;
    bool done = false;
    std::optional<SourceInfo> info;
  } reply{loop_, false, std::nullopt};
  LoopLock lock(loop_);
  pa_operation* operation = pa_context_get_source_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* r = static_cast<Reply*>(data);
        // Called once per matching entry with eol 0, then once more with eol nonzero (negative on
        // error); only that last call sets `done`, so the entry kept earlier is what is returned.
        if (eol == 0 && info != nullptr) {
          try {
            r->info = SourceInfo{info->index, info->name ? info->name : "", info->sample_spec,
                                 info->monitor_of_sink != PA_INVALID_INDEX};
          } catch (...) {
            r->info.reset();  // read as "no answer"; nothing may unwind into libpulse
          }
          return;
        }
        r->done = true;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &reply);
  if (!finish_locked(operation, reply.done, error)) return std::nullopt;
  if (!reply.info) {
    const int server_error = pa_context_errno(context_);
    // No source by that name and no server error: reported as PA_ERR_NOENTITY.
    error = server_error != PA_OK ? server_error : PA_ERR_NOENTITY;
  }
  return reply.info;
}

void PulseConnection::on_state(pa_context* context, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  // Reported once, and only for a connection that had reached ready.
  if (!PA_CONTEXT_IS_GOOD(state) && self->ready_ && !self->loss_reported_) {
    self->loss_reported_ = true;
    try {
      if (self->events_.connection_lost) self->events_.connection_lost(pa_context_errno(context));
    } catch (...) {
      // Nothing may unwind into libpulse.
    }
  }
  // Every state change wakes any wait_locked, so a failing connection ends waits that have
  // stop_on_failure set.
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseConnection::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                               void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  // Only events of the server facility count as server changes; other facilities are ignored.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER &&
      self->events_.server_changed) {
    try {
      self->events_.server_changed();
    } catch (...) {
      // Nothing may unwind into libpulse.
    }
  }
}

}  // namespace talvora::capture::pulse
