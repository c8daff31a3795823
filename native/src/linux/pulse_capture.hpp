// What each capture on PulseAudio holds: the caller's callback, the lock of its start, stop and
// following, its client connection to the server and its record stream. The stream is released
// before the connection. A capture adds its notice thread as its last member, so that the thread
// is joined before any of these go.
#pragma once

#include <memory>
#include <mutex>

#include "linux/pulse_connection.hpp"
#include "linux/pulse_record_stream.hpp"
#include "talvora/capture.h"

namespace talvora::capture::pulse {

struct PulseCapture {
  PulseCapture(AudioChunkCallback cb, void* ud) : callback(cb), userData(ud) {}
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  const AudioChunkCallback callback;
  void* const userData;

  // Serializes start, stop and what follows the sound server.
  std::mutex lifecycle;
  bool isCapturing = false;
  std::unique_ptr<PulseConnection> connection;  // our client on the server
  std::unique_ptr<PulseRecordStream> stream;    // converting on the server
};

}  // namespace talvora::capture::pulse
