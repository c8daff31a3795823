// One record stream on a named PulseAudio source, asking the server for 16 kHz mono s16le so that
// the server does the resampling and down-mixing. Reads arrive in irregular sizes and are
// re-buffered into fixed chunks, delivered on the connection's loop thread without any lock of
// ours.
#pragma once

#include <functional>
#include <string>

#include <pulse/pulseaudio.h>

#include "frame_chunker.hpp"
#include "linux/pulse_connection.hpp"

namespace talvora::capture::pulse {

// The delivery format, as the sound server is asked for it.
inline constexpr pa_sample_spec kDeliverySpec{PA_SAMPLE_S16LE, kDeliveryRate, 1};

class PulseRecordStream {
 public:
  // `on_failure` runs on the loop thread when the stream breaks while recording over a connection
  // that is still good (the source went away, the stream was killed).
  PulseRecordStream(PulseConnection& connection, AudioChunkCallback callback, void* user_data,
                    std::function<void()> on_failure);
  // Disconnects without delivering what is still buffered.
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // Three steps, so that each failure can be told apart; each returns 0 or a PA_ERR_* code.
  int create(const char* stream_name);
  // `flags` are added to the stream flags (PA_STREAM_DONT_MOVE keeps the server from moving it).
  int connect(const std::string& source_name, pa_stream_flags_t flags = PA_STREAM_NOFLAGS);
  int wait_until_recording();

  // Delivers the last partial chunk (on the loop thread) and disconnects. When it returns no more
  // audio callbacks run.
  void stop();

 private:
  void release_locked();
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t size, void* self);
  static void read_available(pa_stream* stream, PulseRecordStream* self);

  PulseConnection& connection_;
  FrameChunker chunker_;
  std::function<void()> on_failure_;
  pa_stream* stream_ = nullptr;
  bool recording_ = false;  // reached the ready state
  bool failed_ = false;     // broke after that
};

}  // namespace talvora::capture::pulse
