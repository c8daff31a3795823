/*
 * Wraps one libpulse record stream. Caller threads drive it under the loop lock: create, connect
 * and wait_until_recording in that order, then stop or destruction. Reads arrive in on_read on the
 * loop thread and are pushed into the chunker, which delivers fixed chunks. on_state watches for
 * the stream breaking after it became ready and reports that once through on_failure.
 * release_locked is the shared teardown used by stop and the destructor.
 */
#include "linux/pulse_record_stream.hpp"

#include <chrono>

namespace talvora::capture::pulse {

PulseRecordStream::PulseRecordStream(PulseConnection& connection, AudioChunkCallback callback,
                                     void* user_data, std::function<void()> on_failure)
    : connection_(connection),
      chunker_(kChunkBytes, callback, user_data),
      on_failure_(std::move(on_failure)) {}

PulseRecordStream::~PulseRecordStream() {
  LoopLock lock(connection_.loop());
  release_locked();
}

int PulseRecordStream::create(const char* stream_name) {
  pa_channel_map mono;
  pa_channel_map_init_mono(&mono);
  LoopLock lock(connection_.loop());
  stream_ = pa_stream_new(connection_.context(), stream_name, &kDeliverySpec, &mono);
  if (stream_ == nullptr) return pa_context_errno(connection_.context());
  pa_stream_set_state_callback(stream_, &PulseRecordStream::on_state, this);
  pa_stream_set_read_callback(stream_, &PulseRecordStream::on_read, this);
  return PA_OK;
}

int PulseRecordStream::connect(const std::string& source_name, pa_stream_flags_t flags) {
  // Ask for reads of about one chunk so the server wakes us 20 times a second, not per sample.
  pa_buffer_attr attr;
  // -1 leaves maxlength, tlength, prebuf and minreq at the server's defaults; only fragsize, the
  // read size, is chosen.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kChunkBytes);
  LoopLock lock(connection_.loop());
  // PA_STREAM_ADJUST_LATENCY makes the server treat fragsize as the latency to aim for, so reads
  // arrive at about one chunk each.
  const auto all = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | flags);
  if (pa_stream_connect_record(stream_, source_name.c_str(), &attr, all) < 0) {
    return pa_context_errno(connection_.context());
  }
  return PA_OK;
}

int PulseRecordStream::wait_until_recording() {
  LoopLock lock(connection_.loop());
  connection_.wait_locked(
      [this] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        // The predicate also stops on a failed or terminated state, so a source that vanishes ends
        // the wait early instead of running to the timeout.
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      kServerTimeout);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    const int error = pa_context_errno(connection_.context());
    // After a timeout the stream is still being created and the context may hold no error, hence
    // the PA_ERR_TIMEOUT fallback.
    return error != PA_OK ? error : PA_ERR_TIMEOUT;
  }
  // recording_ gates on_state's report: a stream that fails before it is ready is reported through
  // this return value, not through on_failure.
  recording_ = true;
  return PA_OK;
}

void PulseRecordStream::stop() {
  LoopLock lock(connection_.loop());
  if (stream_ == nullptr) return;
  // Clearing the read callback first stops new reads from pushing data into the chunker while it
  // is flushed.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (recording_) {
    // The last partial chunk goes out on the loop thread, like every other chunk. This needs only
    // our own loop thread, not the server, so it also works when the server is gone.
    struct Flush {
      PulseRecordStream* self;
      bool done = false;
    } flush{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.loop());
    // A deferred event runs the flush on the loop thread, where every push runs. This thread holds
    // the loop lock and waits until done is set.
    pa_defer_event* event = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* data) {
          auto* f = static_cast<Flush*>(data);
          // Disabling the event makes it fire once; an enabled deferred event fires on every loop
          // iteration.
          a->defer_enable(e, 0);
          try {
            f->self->chunker_.flush();
          } catch (...) {
            // The last partial chunk is lost; nothing may unwind into libpulse.
          }
          f->done = true;
          // Wakes this thread, which is waiting in wait_locked for done.
          pa_threaded_mainloop_signal(f->self->connection_.loop(), 0);
        },
        &flush);
    if (event != nullptr) {
      connection_.wait_locked([&flush] { return flush.done; }, std::chrono::seconds(1), false);
      // The event is freed with the loop lock still held, before flush, which it points to, goes
      // out of scope.
      api->defer_free(event);
    }
  }
  release_locked();
}

void PulseRecordStream::release_locked() {
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  // Only a stream still in a good state is disconnected; a failed or terminated one is just
  // unreferenced.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  recording_ = false;
  // Both flags are cleared so a stream made later starts without a stale ready or failed state.
  failed_ = false;
}

void PulseRecordStream::on_state(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseRecordStream*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // Reports only after the stream was ready, and only once per stream, because failed_ absorbs
  // later bad states.
  if (!PA_STREAM_IS_GOOD(state) && self->recording_ && !self->failed_) {
    self->failed_ = true;
    try {
      // The good_locked check leaves a failure caused by the whole connection dropping to the
      // connection's own loss notice.
      if (self->on_failure_ && self->connection_.good_locked()) self->on_failure_();
    } catch (...) {
      // Nothing may unwind into libpulse.
    }
  }
  // The loop is signalled on every state change, which is what wakes wait_until_recording.
  pa_threaded_mainloop_signal(self->connection_.loop(), 0);
}

void PulseRecordStream::on_read(pa_stream* stream, std::size_t, void* data) {
  try {
    read_available(stream, static_cast<PulseRecordStream*>(data));
  } catch (...) {
    // The data read so far is delivered; nothing may unwind into libpulse.
  }
}

void PulseRecordStream::read_available(pa_stream* stream, PulseRecordStream* self) {
  // Drains everything readable in one callback. Each peek yields one fragment, which must be
  // dropped before the next peek.
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    // A failed peek or an empty fragment ends the drain without a drop.
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    if (bytes != nullptr) {
      self->chunker_.push(static_cast<const std::uint8_t*>(bytes), size);
    } else {
      self->chunker_.push_silence(size);  // a gap in the stream: keep the timeline
    }
    pa_stream_drop(stream);
  }
}

}  // namespace talvora::capture::pulse
