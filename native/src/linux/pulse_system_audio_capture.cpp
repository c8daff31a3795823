// SystemAudioCapture on PulseAudio: a record stream on the monitor source of the default sink.
// Recording a monitor mutes nothing. The monitor is resolved by name ("<sink>.monitor"): the
// "@DEFAULT_MONITOR@" alias can resolve to the microphone on PipeWire. Like the capture it stands
// for, it keeps the sink that was the default at start.
#include <string>

#include "linux/pulse_connection.hpp"
#include "linux/pulse_record_stream.hpp"
#include "log_line.hpp"
#include "system_audio_capture.hpp"

namespace talvora::capture {

using pulse::PulseConnection;
using pulse::PulseRecordStream;

std::string TapError::description() const {
  const std::string code = "(PulseAudio error " + std::to_string(status) + ")";
  switch (kind) {
    case Kind::tapCreationFailed:
      return "Failed to create process tap " + code;
    case Kind::aggregateCreationFailed:
      return "Failed to create aggregate device " + code;
    case Kind::formatReadFailed:
      return "Failed to read format " + code;
    case Kind::ioProcFailed:
      return "Failed to create IO proc " + code;
    case Kind::startFailed:
      return "Failed to start audio device " + code;
    case Kind::invalidFormat:
      return "Invalid audio format from tap";
    case Kind::converterFailed:
      return "Failed to create audio converter";
  }
  return {};
}

struct SystemAudioCapture::Impl {
  Impl(AudioChunkCallback cb, void* ud) : callback(cb), userData(ud) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    stream.reset();
    connection.reset();
  }

  const AudioChunkCallback callback;
  void* const userData;
  std::unique_ptr<PulseConnection> connection;  // our client on the server: the tap
  std::unique_ptr<PulseRecordStream> stream;    // the monitor stream, converting on the server
};

SystemAudioCapture::SystemAudioCapture(AudioChunkCallback callback, void* userData)
    : impl_(std::make_unique<Impl>(callback, userData)) {}

SystemAudioCapture::~SystemAudioCapture() = default;

std::optional<TapError> SystemAudioCapture::start() {
  using Kind = TapError::Kind;
  Impl& self = *impl_;

  // 1. The connection to the sound server.
  pulse::ConnectionEvents events{
      .server_changed = nullptr,
      .connection_lost =
          [](int error) {
            log_line(std::string("[tap] Lost the connection to the sound server (PulseAudio): ") +
                     pa_strerror(error) + "; capture stays off until the next stop and start");
          },
  };
  self.connection = std::make_unique<PulseConnection>(std::move(events));
  if (const int error = self.connection->connect("Talvora system audio", "talvora-tap");
      error != PA_OK) {
    return TapError{Kind::tapCreationFailed, error};
  }
  log_line("[tap] Connected to PulseAudio, client ID: " +
           std::to_string(self.connection->client_index()));

  // 2. The default output device.
  int error = PA_OK;
  const auto server = self.connection->server_info(error);
  if (!server) return TapError{Kind::formatReadFailed, error};
  if (server->default_sink.empty()) return TapError{Kind::formatReadFailed, PA_ERR_NOENTITY};
  log_line("[tap] Default output device: " + server->default_sink);

  // 3. Its monitor source, which carries everything the sink plays.
  const auto monitor = self.connection->source_info(server->default_sink + ".monitor", error);
  if (!monitor) return TapError{Kind::aggregateCreationFailed, error};
  log_line("[tap] Monitor source: " + monitor->name + ", ID: " + std::to_string(monitor->index));
  log_line("[tap] Tap format: " + format_rate(monitor->sample_format.rate) + "Hz, " +
           std::to_string(monitor->sample_format.channels) + "ch, " +
           std::to_string(pa_sample_size(&monitor->sample_format) * 8) + "bit");
  if (pa_sample_spec_valid(&monitor->sample_format) == 0) return TapError{Kind::invalidFormat, 0};

  // 4. The record stream; the server converts to the delivery format.
  self.stream = std::make_unique<PulseRecordStream>(
      *self.connection, self.callback, self.userData,
      [] { log_line("[tap] System audio stream ended by the sound server (PulseAudio)"); });
  if (self.stream->create("Talvora system audio") != PA_OK) {
    return TapError{Kind::converterFailed, 0};
  }
  if (const int e = self.stream->connect(monitor->name); e != PA_OK) {
    return TapError{Kind::ioProcFailed, e};
  }
  if (const int e = self.stream->wait_until_recording(); e != PA_OK) {
    return TapError{Kind::startFailed, e};
  }
  log_line("[tap] System audio capture started (PulseAudio monitor)");
  return std::nullopt;
}

void SystemAudioCapture::teardown() {
  if (impl_->stream) impl_->stream->stop();
  impl_->stream.reset();
  impl_->connection.reset();
}

void SystemAudioCapture::stop() {
  teardown();
  log_line("[tap] System audio capture stopped");
}

}  // namespace talvora::capture
