// The library's one client on the sound server, shared by the captures that run at the same time.
// The first capture to start connects; a capture started while another runs is handed the running
// one's SoundServer (exports.cpp holds both captures) and links to it; the connection closes when
// the last link goes. Nothing else holds it: there is no process-wide connection.
//
// The server's notifications (defaults changed, connection lost) fan out from the loop thread to
// the notice thread of every linked capture. A capture swaps its own record stream when its
// default device changes; the connection stays.
#pragma once

#include <memory>
#include <vector>

#include "linux/pulse_connection.hpp"
#include "linux/pulse_notices.hpp"

namespace talvora::capture {

class SoundServer {
 public:
  // Connects to the server the environment names. Null, with `error` set, when that fails.
  static std::shared_ptr<SoundServer> connect(int& error);
  // Closes the connection and joins its loop thread. Never on the loop thread.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  pulse::PulseConnection& connection() { return connection_; }
  // Whether a capture starting now may use it: connected, and not lost since. Never blocks on the
  // server.
  bool usable();

 private:
  friend class ServerLink;
  SoundServer();

  // With the loop lock held (from a capture's thread, or on the loop thread).
  void add_locked(pulse::NoticeThread* notices);
  void remove_locked(pulse::NoticeThread* notices);
  void changed_locked();
  void lost_locked(int error);

  std::vector<pulse::NoticeThread*> listeners_;  // guarded by the loop lock
  bool lost_ = false;
  int loss_error_ = PA_OK;
  pulse::PulseConnection connection_;  // last: its loop thread is joined before the rest goes
};

// A capture's hold on the shared connection. While it lives the connection stays open and the
// capture's notice thread hears the server's notifications (a connection lost before the link was
// made is reported at once). It must go before that notice thread and after the capture's record
// stream.
class ServerLink {
 public:
  ServerLink(std::shared_ptr<SoundServer> server, pulse::NoticeThread& notices);
  // Stops the notices; the last link closes the connection.
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  const std::shared_ptr<SoundServer>& server() const { return server_; }
  pulse::PulseConnection& connection() { return server_->connection(); }

 private:
  std::shared_ptr<SoundServer> server_;
  pulse::NoticeThread& notices_;
};

}  // namespace talvora::capture
