// What each capture on PulseAudio holds: the caller's callback, the lock of its start, stop and
// following, its link to the library's shared client on the server and its record stream. The
// stream is released before the link. A capture adds its notice thread as its last member and
// drops its link in its destructor, so that nothing posts to the thread once it is joined, and the
// thread is joined before any of these go.
#pragma once

#include <memory>
#include <mutex>

#include "linux/pulse_record_stream.hpp"
#include "linux/pulse_sound_server.hpp"
#include "talvora/capture.h"

namespace talvora::capture::pulse {

struct PulseCapture {
  PulseCapture(AudioChunkCallback cb, void* ud) : callback(cb), userData(ud) {}
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // With the lifecycle lock: `candidate` (the server a capture running beside this one uses) when
  // it is still usable, else the link this capture has when that is, else a new connection. The
  // link is kept when it stays the same. 0 or a PA_ERR_* code.
  int link_locked(const std::shared_ptr<SoundServer>& candidate, NoticeThread& notices);
  // With the lifecycle lock: stops delivering (the stream's last partial chunk goes out when
  // `flush`) and lets go of the server.
  void release_locked(bool flush);
  // What a capture started beside this one may share; null when this one holds no server.
  std::shared_ptr<SoundServer> shared_server() const;

  const AudioChunkCallback callback;
  void* const userData;

  // Serializes start, stop and what follows the sound server.
  std::mutex lifecycle;
  bool isCapturing = false;
  std::unique_ptr<ServerLink> link;           // our share of the library's client on the server
  std::unique_ptr<PulseRecordStream> stream;  // converting on the server

 private:
  void set_shared(std::shared_ptr<SoundServer> server);

  // The server of `link`, for shared_server(): read by another capture's start, which must not
  // wait for this capture's lifecycle (its notice thread may hold it for a while).
  mutable std::mutex sharedLock;
  std::shared_ptr<SoundServer> shared;
};

}  // namespace talvora::capture::pulse
