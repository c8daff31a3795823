// The streaming recognition client: one WebSocket connection per audio source.
//
// connect_deepgram performs the handshake and the first keep-alive, then starts a writer task
// (audio chunks as binary frames, KeepAlive every 5 s, CloseStream on Close) and a reader task
// (results become "transcript" / "system-transcript" events), and hands back the sending end of
// the connection's audio channel. Both tasks run detached on a strand of the application's
// executor and end by themselves.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_error.hpp"
#include "app/app_handle.hpp"
#include "audio/audio_channel.hpp"

namespace talvora::audio {

struct DeepgramOptions {
  // "host" or "host:port" (port 443 when absent); also the Host header and the TLS server name.
  std::string host;
  std::chrono::steady_clock::duration keepalive_period = std::chrono::seconds(5);
  // An extra trusted CA file besides the system store (development only).
  std::optional<std::string> extra_ca_file;
};

// The build's recognition host; in development builds TALVORA_DEV_DEEPGRAM_HOST replaces it and
// TALVORA_DEV_CA_FILE adds a trusted CA (both are ignored in release builds).
DeepgramOptions default_deepgram_options();

boost::asio::awaitable<Result<AudioSender>> connect_deepgram(AppHandle app, std::string api_key,
                                                             std::string label);
boost::asio::awaitable<Result<AudioSender>> connect_deepgram(AppHandle app, std::string api_key,
                                                             std::string label,
                                                             DeepgramOptions options);

}  // namespace talvora::audio
