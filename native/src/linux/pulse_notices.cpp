/*
 * Collects notices posted from the connection's loop thread into one pending Notices record under
 * a mutex, and hands each collected batch to the handler on its own named thread. Posts only set
 * flags and wake that thread, so several posts made before it wakes arrive as one batch.
 */
#include "linux/pulse_notices.hpp"

#include <pthread.h>

#include <string>
#include <utility>

namespace talvora::capture::pulse {

NoticeThread::NoticeThread(const char* thread_name, std::function<void(const Notices&)> handle)
    : handle_(std::move(handle)),
      thread_([this, name = std::string(thread_name)](std::stop_token stop) {
        pthread_setname_np(pthread_self(), name.c_str());
        run(stop);
      }) {}

NoticeThread::~NoticeThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void NoticeThread::server_changed() { post(&Notices::server_changed); }

void NoticeThread::connection_lost(int error) { post(&Notices::connection_lost, error); }

void NoticeThread::stream_failed() { post(&Notices::stream_failed); }

void NoticeThread::clear() {
  std::lock_guard lock(mutex_);
  pending_ = Notices{};
  any_ = false;
}

void NoticeThread::post(bool Notices::*flag, int error) {
  {
    std::lock_guard lock(mutex_);
    pending_.*flag = true;
    // Only a connection loss carries an error code; a second loss before the batch is taken
    // overwrites the first one's code.
    if (flag == &Notices::connection_lost) pending_.loss_error = error;
    any_ = true;
  }
  changed_.notify_one();
}

void NoticeThread::run(const std::stop_token& stop) {
  while (true) {
    Notices batch;
    {
      std::unique_lock lock(mutex_);
      // The wait returns false only when a stop is requested with nothing pending, which ends the
      // thread. A batch pending at the stop is still handled once.
      if (!changed_.wait(lock, stop, [this] { return any_; })) return;
      // Taking the batch and resetting pending_ under the lock lets handle_ run without the lock,
      // so posts made meanwhile collect into the next batch.
      batch = std::exchange(pending_, Notices{});
      any_ = false;
    }
    try {
      handle_(batch);
    } catch (...) {
      // A failure (out of memory) loses this batch only.
    }
  }
}

}  // namespace talvora::capture::pulse
