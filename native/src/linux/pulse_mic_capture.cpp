// MicCapture on PulseAudio: a record stream on the server's default source, rebuilt whenever the
// default source changes, the way a configuration change rebuilds it on other platforms.
#include <mutex>
#include <utility>

#include "linux/pulse_capture.hpp"
#include "linux/pulse_connection.hpp"
#include "linux/pulse_notices.hpp"
#include "linux/pulse_record_stream.hpp"
#include "log_line.hpp"
#include "mic_capture.hpp"

namespace talvora::capture {

using pulse::PulseConnection;
using pulse::PulseRecordStream;

std::string MicError::description() const {
  switch (kind) {
    case Kind::streamCreationFailed:
      return "Failed to create audio converter (" + detail + ")";
    case Kind::recordingStartFailed:
      return "PulseAudio failed to start: " + detail;
    case Kind::noInputDevice:
      return "No input device available (PulseAudio returned 0Hz/0ch)";
  }
  return {};
}

namespace {

// The sample type as a common-format number: 0 other, 1 float32, 2 float64, 3 int16, 4 int32.
unsigned common_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return 1;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return 3;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// Normally stop() ran before it goes. Otherwise (a capture still registered at exit) the stream
// goes without delivering its last partial chunk; the notice thread goes first, then the stream and
// the connection.
struct MicCapture::Impl : pulse::PulseCapture {
  using PulseCapture::PulseCapture;

  std::optional<MicError> start_locked();
  void stop_locked();
  void restart_locked();
  bool default_source_moved_locked();
  void follow(const pulse::Notices& notices);

  std::string sourceName;

  // Last: its thread calls follow() and is joined before anything it uses goes away.
  std::unique_ptr<pulse::NoticeThread> notices = std::make_unique<pulse::NoticeThread>(
      "talvora-mic-cfg", [this](const pulse::Notices& batch) { follow(batch); });
};

void MicCapture::Impl::follow(const pulse::Notices& batch) {
  std::lock_guard life(lifecycle);
  if (!isCapturing) return;
  if (batch.connection_lost) {
    log_line(std::string("[mic] Lost the connection to the sound server (PulseAudio): ") +
             pa_strerror(batch.loss_error) + "; capture stays off until the next stop and start");
    stop_locked();
    callback(nullptr, TV_AUDIO_SERVER_LOST, userData);
    return;
  }
  if (batch.stream_failed || (batch.server_changed && default_source_moved_locked())) {
    log_line("[mic] Audio configuration changed, restarting capture");
    restart_locked();
  }
}

bool MicCapture::Impl::default_source_moved_locked() {
  int error = PA_OK;
  const auto info = connection->server_info(error);
  return !info || info->default_source != sourceName;
}

std::optional<MicError> MicCapture::Impl::start_locked() {
  auto newConnection = std::make_unique<PulseConnection>(notices->connection_events());

  // A missing server, a server without a default source and a source without a format are all
  // "no input device", like an input node that reports 0 Hz and 0 channels. So is a default source
  // that is a sink's monitor (the server's fallback when it has no input at all): recording it
  // would hear the computer's own output as the user's voice.
  pa_sample_spec hardware{PA_SAMPLE_INVALID, 0, 0};
  std::string source;
  if (newConnection->connect("Talvora microphone", "talvora-mic") == PA_OK) {
    int error = PA_OK;
    const auto server = newConnection->server_info(error);
    if (server && !server->default_source.empty()) {
      if (const auto info = newConnection->source_info(server->default_source, error);
          info && !info->is_monitor) {
        hardware = info->sample_format;
        source = info->name;
      }
    }
  }
  const std::string rate = format_rate(hardware.rate);
  log_line("[mic] PulseAudio input format: " + rate + "Hz, " + std::to_string(hardware.channels) +
           "ch, " + std::to_string(common_format(hardware.format)));
  if (hardware.rate == 0 || hardware.channels == 0) return MicError::noInputDevice();

  // The server resamples and down-mixes into the delivery format itself.
  auto newStream = std::make_unique<PulseRecordStream>(*newConnection, callback, userData,
                                                       [this] { notices->stream_failed(); });
  if (newStream->create("Talvora microphone") != PA_OK) {
    return MicError::streamCreationFailed("from " + rate + "Hz/1ch to 16kHz/1ch");
  }
  if (const int error = newStream->connect(source); error != PA_OK) {
    return MicError::recordingStartFailed(pa_strerror(error));
  }
  if (const int error = newStream->wait_until_recording(); error != PA_OK) {
    return MicError::recordingStartFailed(pa_strerror(error));
  }

  connection = std::move(newConnection);
  stream = std::move(newStream);
  sourceName = std::move(source);
  isCapturing = true;
  log_line("[mic] Microphone capture started (PulseAudio)");
  return std::nullopt;
}

void MicCapture::Impl::stop_locked() {
  isCapturing = false;
  if (stream) stream->stop();
  stream.reset();
  connection.reset();  // stops the loop thread: no notice or callback arrives after this
}

void MicCapture::Impl::restart_locked() {
  stop_locked();
  notices->clear();  // whatever the old connection reported is stale now
  bool restarted = false;
  try {
    if (const auto error = start_locked()) {
      log_line("[mic] Failed to restart: " + error->description());
    } else {
      restarted = true;
      log_line("[mic] Restarted on new device");
    }
  } catch (const std::exception& e) {
    log_line(std::string("[mic] Failed to restart: ") + e.what());
  }
  if (!restarted) callback(nullptr, TV_AUDIO_NO_DEVICE, userData);
}

MicCapture::MicCapture(AudioChunkCallback callback, void* userData)
    : impl_(std::make_unique<Impl>(callback, userData)) {}

MicCapture::~MicCapture() = default;

std::optional<MicError> MicCapture::start() {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->start_locked();
}

void MicCapture::restart() {
  std::lock_guard lock(impl_->lifecycle);
  impl_->restart_locked();
}

void MicCapture::stop() {
  std::lock_guard lock(impl_->lifecycle);
  impl_->stop_locked();
}

}  // namespace talvora::capture
