/*
 * Links a capture to a sound server and lets go of it: link_locked keeps the current link when the
 * chosen server is unchanged and otherwise tears down stream, link and stale notices before
 * linking anew. `shared` mirrors the link's server under its own lock, set after each new link and
 * cleared on each release, so shared_server() never waits on the lifecycle lock.
 */
#include "linux/pulse_capture.hpp"

#include <utility>

namespace talvora::capture::pulse {

int PulseCapture::link_locked(const std::shared_ptr<SoundServer>& candidate,
                              NoticeThread& notices) {
  std::shared_ptr<SoundServer> server;
  if (candidate && candidate->usable()) {
    server = candidate;
  } else if (link && link->server()->usable()) {
    server = link->server();
  }
  // Same server as the current link: nothing is torn down, so a running stream and its pending
  // notices survive.
  if (link && server == link->server()) return PA_OK;

  // Another server: whatever ran on the old one goes, and what it reported is stale now.
  stream.reset();
  set_shared(nullptr);
  link.reset();
  notices.clear();
  if (!server) {
    int error = PA_OK;
    server = SoundServer::connect(error);
    if (!server) return error;
  }
  link = std::make_unique<ServerLink>(server, notices);
  set_shared(std::move(server));
  return PA_OK;
}

void PulseCapture::release_locked(bool flush) {
  isCapturing = false;
  if (stream && flush) stream->stop();
  stream.reset();
  set_shared(nullptr);
  link.reset();  // the last link closes the connection
}

std::shared_ptr<SoundServer> PulseCapture::shared_server() const {
  std::lock_guard lock(sharedLock);
  return shared;
}

void PulseCapture::set_shared(std::shared_ptr<SoundServer> server) {
  std::lock_guard lock(sharedLock);
  shared = std::move(server);
}

}  // namespace talvora::capture::pulse
