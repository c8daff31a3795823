// MicCapture on PulseAudio: a record stream on the server's default source, on the library's
// shared client. When the default source changes the stream is rebuilt on the new one, the way a
// configuration change rebuilds the capture on other platforms; the connection stays.
#include <mutex>
#include <utility>

#include "linux/pulse_capture.hpp"
#include "linux/pulse_input_probe.hpp"
#include "linux/pulse_notices.hpp"
#include "linux/pulse_record_stream.hpp"
#include "linux/pulse_sound_server.hpp"
#include "log_line.hpp"
#include "mic_capture.hpp"

namespace talvora::capture {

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
// goes without delivering its last partial chunk, and the link goes before the notice thread is
// joined, so that nothing posts to it any more.
struct MicCapture::Impl : pulse::PulseCapture {
  using PulseCapture::PulseCapture;
  ~Impl() {
    std::lock_guard life(lifecycle);
    release_locked(false);
  }

  std::optional<MicError> start_locked(const std::shared_ptr<SoundServer>& beside);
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
    release_locked(true);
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
  const auto info = link->connection().server_info(error);
  return !info || info->default_source != sourceName;
}

std::optional<MicError> MicCapture::Impl::start_locked(const std::shared_ptr<SoundServer>& beside) {
  // A missing server, a server without a default source and a source without a format are all
  // "no input device", like an input node that reports 0 Hz and 0 channels. So is a default source
  // that is a sink's monitor (see default_input_source).
  pa_sample_spec hardware{PA_SAMPLE_INVALID, 0, 0};
  std::string source;
  if (link_locked(beside, *notices) == PA_OK) {
    int error = PA_OK;
    if (const auto info = pulse::default_input_source(link->connection(), error)) {
      hardware = info->sample_format;
      source = info->name;
    }
  }
  const std::string rate = format_rate(hardware.rate);
  log_line("[mic] PulseAudio input format: " + rate + "Hz, " + std::to_string(hardware.channels) +
           "ch, " + std::to_string(common_format(hardware.format)));
  const auto fail = [this](MicError error) {
    release_locked(false);
    return error;
  };
  if (hardware.rate == 0 || hardware.channels == 0) return fail(MicError::noInputDevice());

  // The server resamples and down-mixes into the delivery format itself.
  stream = std::make_unique<PulseRecordStream>(link->connection(), callback, userData,
                                               [this] { notices->stream_failed(); });
  if (stream->create("Talvora microphone") != PA_OK) {
    return fail(MicError::streamCreationFailed("from " + rate + "Hz/1ch to 16kHz/1ch"));
  }
  if (const int error = stream->connect(source); error != PA_OK) {
    return fail(MicError::recordingStartFailed(pa_strerror(error)));
  }
  if (const int error = stream->wait_until_recording(); error != PA_OK) {
    return fail(MicError::recordingStartFailed(pa_strerror(error)));
  }
  sourceName = std::move(source);
  isCapturing = true;
  log_line("[mic] Microphone capture started (PulseAudio)");
  return std::nullopt;
}

// Only the record stream is swapped: the connection, shared with system audio when it runs, stays.
void MicCapture::Impl::restart_locked() {
  isCapturing = false;
  if (stream) stream->stop();
  stream.reset();
  bool restarted = false;
  try {
    if (const auto error = start_locked(nullptr)) {
      log_line("[mic] Failed to restart: " + error->description());
    } else {
      restarted = true;
      log_line("[mic] Restarted on new device");
    }
  } catch (const std::exception& e) {
    release_locked(false);
    log_line(std::string("[mic] Failed to restart: ") + e.what());
  }
  if (!restarted) callback(nullptr, TV_AUDIO_NO_DEVICE, userData);
}

MicCapture::MicCapture(AudioChunkCallback callback, void* userData)
    : impl_(std::make_unique<Impl>(callback, userData)) {}

MicCapture::~MicCapture() = default;

std::optional<MicError> MicCapture::start(const std::shared_ptr<SoundServer>& beside) {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->start_locked(beside);
}

void MicCapture::restart() {
  std::lock_guard lock(impl_->lifecycle);
  impl_->restart_locked();
}

void MicCapture::stop() {
  std::lock_guard lock(impl_->lifecycle);
  impl_->release_locked(true);
}

std::shared_ptr<SoundServer> MicCapture::sound_server() const { return impl_->shared_server(); }

}  // namespace talvora::capture
