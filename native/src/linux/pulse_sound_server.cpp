/*
 * Keeps the shared connection's listener list and loss state. The connection's callbacks on the
 * loop thread and the captures' own threads both update them under the loop lock. A ServerLink
 * enrolls a capture's notice thread in that list for the link's lifetime. It also holds the
 * shared_ptr that keeps the SoundServer, and with it the connection, alive.
 */
#include "linux/pulse_sound_server.hpp"

#include <algorithm>
#include <utility>

namespace talvora::capture {

using pulse::LoopLock;

SoundServer::SoundServer()
    : connection_(pulse::ConnectionEvents{
          .server_changed = [this] { changed_locked(); },
          .connection_lost = [this](int error) { lost_locked(error); },
      }) {}

SoundServer::~SoundServer() = default;

std::shared_ptr<SoundServer> SoundServer::connect(int& error) {
  // Uses new rather than make_shared because the constructor is private.
  std::shared_ptr<SoundServer> server(new SoundServer());
  error = server->connection_.connect("Talvora", "talvora-pulse");
  if (error != PA_OK) return nullptr;
  return server;
}

bool SoundServer::usable() {
  LoopLock lock(connection_.loop());
  return !lost_ && connection_.good_locked();
}

void SoundServer::add_locked(pulse::NoticeThread* notices) {
  listeners_.push_back(notices);
  // A notice thread linked after the loss still hears of it at once, with the stored error.
  if (lost_) notices->connection_lost(loss_error_);
}

// std::erase removes every entry equal to the pointer, so a repeated registration goes as well.
void SoundServer::remove_locked(pulse::NoticeThread* notices) { std::erase(listeners_, notices); }

void SoundServer::changed_locked() {
  for (pulse::NoticeThread* notices : listeners_) notices->server_changed();
}

void SoundServer::lost_locked(int error) {
  // lost_ is never reset, so usable() refuses this server from now on.
  lost_ = true;
  loss_error_ = error;
  for (pulse::NoticeThread* notices : listeners_) notices->connection_lost(error);
}

ServerLink::ServerLink(std::shared_ptr<SoundServer> server, pulse::NoticeThread& notices)
    : server_(std::move(server)), notices_(notices) {
  LoopLock lock(server_->connection().loop());
  server_->add_locked(&notices_);
}

ServerLink::~ServerLink() {
  {
    LoopLock lock(server_->connection().loop());
    server_->remove_locked(&notices_);
  }
  // Reset only after the lock's scope: if this is the last owner, destruction joins the loop
  // thread, which must not happen while this thread holds the loop lock.
  server_.reset();  // the last link closes the connection here
}

}  // namespace talvora::capture
