// SystemAudioCapture on PulseAudio: a record stream on the monitor source of the default sink, on
// the library's shared client.
// Recording a monitor mutes nothing. The monitor is resolved by name ("<sink>.monitor"): the
// "@DEFAULT_MONITOR@" alias can resolve to the microphone on PipeWire.
//
// It follows the default output the way the microphone follows the default input: when the
// default sink changes or goes away, recording moves to the new default sink's monitor. The
// server itself would move a record stream whose source disappears to the default source, the
// microphone, without a word; so the stream is connected with PA_STREAM_DONT_MOVE and we move it
// ourselves, only ever onto a monitor. With no output left, or no sound server, the capture ends
// and says so through a TV_AUDIO_* notice.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "linux/pulse_capture.hpp"
#include "linux/pulse_notices.hpp"
#include "linux/pulse_record_stream.hpp"
#include "linux/pulse_sound_server.hpp"
#include "log_line.hpp"
#include "system_audio_capture.hpp"

namespace talvora::capture {

using pulse::PulseRecordStream;

std::string TapError::description() const {
  const std::string code = "(PulseAudio error " + std::to_string(status) + ")";
  switch (kind) {
    case Kind::connectFailed:
      return "Failed to create process tap " + code;
    case Kind::monitorLookupFailed:
      return "Failed to create aggregate device " + code;
    case Kind::defaultSinkLookupFailed:
      return "Failed to read format " + code;
    case Kind::streamConnectFailed:
      return "Failed to create IO proc " + code;
    case Kind::recordingStartFailed:
      return "Failed to start audio device " + code;
    case Kind::invalidFormat:
      return "Invalid audio format from tap";
    case Kind::streamCreationFailed:
      return "Failed to create audio converter";
  }
  return {};
}

// A capture still registered at exit lets go of its link before its notice thread is joined.
struct SystemAudioCapture::Impl : pulse::PulseCapture {
  using PulseCapture::PulseCapture;
  ~Impl() {
    std::lock_guard life(lifecycle);
    release_locked(false);
  }

  // The monitor of the current default sink, checked to be a monitor. Sets `error` when there
  // is none; PA_ERR_NOENTITY when there is no default sink at all.
  std::optional<pulse::SourceInfo> default_monitor(std::string& sink, int& error);
  // A new record stream on `monitor`, in place of the current one.
  int record_locked(const pulse::SourceInfo& monitor);
  void follow(const pulse::Notices& batch);
  // With the lifecycle lock: stops delivering for good and tells the caller why.
  void end_locked(std::int32_t notice);

  std::string sinkName;  // the sink whose monitor is recorded

  // Last: its thread calls follow() and is joined before anything it uses goes away.
  std::unique_ptr<pulse::NoticeThread> notices = std::make_unique<pulse::NoticeThread>(
      "talvora-tap-cfg", [this](const pulse::Notices& batch) { follow(batch); });
};

std::optional<pulse::SourceInfo> SystemAudioCapture::Impl::default_monitor(std::string& sink,
                                                                           int& error) {
  const auto server = link->connection().server_info(error);
  if (!server) return std::nullopt;
  sink = server->default_sink;
  if (sink.empty()) {
    error = PA_ERR_NOENTITY;
    return std::nullopt;
  }
  auto monitor = link->connection().source_info(sink + ".monitor", error);
  if (monitor && !monitor->is_monitor) {
    error = PA_ERR_NOENTITY;  // a source that merely carries the name: never record it
    return std::nullopt;
  }
  return monitor;
}

int SystemAudioCapture::Impl::record_locked(const pulse::SourceInfo& monitor) {
  if (stream) stream->stop();
  stream = std::make_unique<PulseRecordStream>(link->connection(), callback, userData,
                                               [this] { notices->stream_failed(); });
  if (stream->create("Talvora system audio") != PA_OK) return PA_ERR_INTERNAL;
  if (const int e = stream->connect(monitor.name, PA_STREAM_DONT_MOVE); e != PA_OK) return e;
  return stream->wait_until_recording();
}

void SystemAudioCapture::Impl::end_locked(std::int32_t notice) {
  release_locked(true);
  callback(nullptr, notice, userData);
}

void SystemAudioCapture::Impl::follow(const pulse::Notices& batch) {
  std::lock_guard life(lifecycle);
  if (!isCapturing) return;
  if (batch.connection_lost) {
    log_line(std::string("[tap] Lost the connection to the sound server (PulseAudio): ") +
             pa_strerror(batch.loss_error) + "; capture stays off until the next stop and start");
    end_locked(TV_AUDIO_SERVER_LOST);
    return;
  }
  std::string sink;
  int error = PA_OK;
  const auto monitor = default_monitor(sink, error);
  if (!batch.stream_failed && stream && monitor && sink == sinkName) return;  // not our concern
  if (!monitor) {
    if (error == PA_ERR_NOENTITY && sink.empty()) {
      log_line("[tap] No output device left; system audio capture ends");
      end_locked(TV_AUDIO_NO_DEVICE);
    } else {
      // A default sink without its monitor yet (or a server slow to answer): recording stays
      // off until the next change settles it.
      if (stream) stream->stop();
      stream.reset();
      log_line("[tap] Default output device " + sink + " has no monitor yet (" +
               pa_strerror(error) + ")");
    }
    return;
  }
  if (const int e = record_locked(*monitor); e != PA_OK) {
    log_line("[tap] Failed to follow the default output device " + sink + ": " + pa_strerror(e));
    end_locked(TV_AUDIO_NO_DEVICE);
    return;
  }
  sinkName = sink;
  log_line("[tap] Following the default output device: " + sink);
}

SystemAudioCapture::SystemAudioCapture(AudioChunkCallback callback, void* userData)
    : impl_(std::make_unique<Impl>(callback, userData)) {}

SystemAudioCapture::~SystemAudioCapture() = default;

std::optional<TapError> SystemAudioCapture::start(const std::shared_ptr<SoundServer>& beside) {
  using Kind = TapError::Kind;
  Impl& self = *impl_;
  std::lock_guard life(self.lifecycle);

  // 1. The connection to the sound server (the microphone's when it runs), with notices about
  // its defaults.
  if (const int error = self.link_locked(beside, *self.notices); error != PA_OK) {
    return TapError{Kind::connectFailed, error};
  }
  log_line("[tap] Connected to PulseAudio, client ID: " +
           std::to_string(self.link->connection().client_index()));

  // 2. The default output device and 3. its monitor source, which carries everything it plays.
  std::string sink;
  int error = PA_OK;
  const auto server = self.link->connection().server_info(error);
  if (!server) return TapError{Kind::defaultSinkLookupFailed, error};
  if (server->default_sink.empty()) return TapError{Kind::defaultSinkLookupFailed, PA_ERR_NOENTITY};
  log_line("[tap] Default output device: " + server->default_sink);
  const auto monitor = self.default_monitor(sink, error);
  if (!monitor) return TapError{Kind::monitorLookupFailed, error};
  log_line("[tap] Monitor source: " + monitor->name + ", ID: " + std::to_string(monitor->index));
  log_line("[tap] Tap format: " + format_rate(monitor->sample_format.rate) + "Hz, " +
           std::to_string(monitor->sample_format.channels) + "ch, " +
           std::to_string(pa_sample_size(&monitor->sample_format) * 8) + "bit");
  if (pa_sample_spec_valid(&monitor->sample_format) == 0) return TapError{Kind::invalidFormat, 0};

  // 4. The record stream; the server converts to the delivery format.
  self.stream =
      std::make_unique<PulseRecordStream>(self.link->connection(), self.callback, self.userData,
                                          [&self] { self.notices->stream_failed(); });
  if (self.stream->create("Talvora system audio") != PA_OK) {
    return TapError{Kind::streamCreationFailed, 0};
  }
  if (const int e = self.stream->connect(monitor->name, PA_STREAM_DONT_MOVE); e != PA_OK) {
    return TapError{Kind::streamConnectFailed, e};
  }
  if (const int e = self.stream->wait_until_recording(); e != PA_OK) {
    return TapError{Kind::recordingStartFailed, e};
  }
  self.sinkName = sink;
  self.isCapturing = true;
  log_line("[tap] System audio capture started (PulseAudio monitor)");
  return std::nullopt;
}

void SystemAudioCapture::teardown() {
  std::lock_guard life(impl_->lifecycle);
  impl_->release_locked(true);  // no notice or audio callback of this capture arrives after this
  impl_->notices->clear();
}

void SystemAudioCapture::stop() {
  teardown();
  log_line("[tap] System audio capture stopped");
}

std::shared_ptr<SoundServer> SystemAudioCapture::sound_server() const {
  return impl_->shared_server();
}

}  // namespace talvora::capture
