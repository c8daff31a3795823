// What the sound-server connection reports to one capture, handed from the connection's loop
// thread to a thread of the capture's own: that thread may block on the server and may let go of
// the connection, neither of which the loop thread may do.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <pulse/pulseaudio.h>

namespace talvora::capture::pulse {

struct Notices {
  bool server_changed = false;   // defaults or server settings changed
  bool stream_failed = false;    // the record stream broke over a good connection
  bool connection_lost = false;  // the connection to the server broke
  int loss_error = PA_OK;
};

class NoticeThread {
 public:
  // Calls `handle` on a thread named `thread_name` for each batch of notices, until destroyed.
  NoticeThread(const char* thread_name, std::function<void(const Notices&)> handle);
  // Joins the thread: `handle` does not run any more afterwards.
  ~NoticeThread();
  NoticeThread(const NoticeThread&) = delete;
  NoticeThread& operator=(const NoticeThread&) = delete;

  // Posts, for the connection's loop thread: they never block.
  void server_changed();
  void connection_lost(int error);
  // For a stream's failure callback.
  void stream_failed();
  // Forgets what is pending (it concerned a connection that is gone now).
  void clear();

 private:
  void post(bool Notices::*flag, int error = PA_OK);
  void run(const std::stop_token& stop);

  std::function<void(const Notices&)> handle_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Notices pending_;
  bool any_ = false;
  std::jthread thread_;  // last: started when everything it uses exists
};

}  // namespace talvora::capture::pulse
