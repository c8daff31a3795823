// The streaming recognition client: one WebSocket stream per audio source.
//
// connect_deepgram performs the handshake and the first keep-alive, then starts the stream's
// writer (audio chunks as binary frames, KeepAlive every 5 s, CloseStream on Close) and a reader
// per connection (results become "transcript" / "system-transcript" events), and hands back the
// sending end of the stream's audio channel. Everything runs detached on a strand of the
// application's executor and ends by itself.
//
// Time limits: making a connection (TCP, TLS, WebSocket handshake, first keep-alive) may take
// 10 s, writing one frame 10 s, and the service may stay silent for 30 s (pings go out after
// 15 s); past any of them the connection counts as dead. A connection that dies while its source
// still captures is made again with the last key given to set_deepgram_key, after 0.5, 1, 2, 4
// and 8 s; audio captured meanwhile waits in the channel and goes out first on the new
// connection. A refused key is not tried again: the stream waits up to a minute for a new one.
// The page follows this through "capture-status" events.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio_channel.hpp"
#include "audio/one_shot.hpp"
#include "audio/source.hpp"
#include "base/app_error.hpp"

namespace talvora::audio {

using Duration = std::chrono::steady_clock::duration;

struct DeepgramOptions {
  // "host" or "host:port" (port 443 when absent); also the Host header and the TLS server name.
  std::string host;
  Duration keepalive_period = std::chrono::seconds(5);
  // An extra trusted CA file besides the system store (development only).
  std::optional<std::string> extra_ca_file;
  // TCP connect, TLS and WebSocket handshakes and the first keep-alive, together.
  Duration connect_timeout = std::chrono::seconds(10);
  // One frame written to the service.
  Duration write_timeout = std::chrono::seconds(10);
  // No frame at all from the service; a ping goes out at half of it.
  Duration silence_timeout = std::chrono::seconds(30);
  // The waits before each attempt to make a dead connection again.
  std::vector<Duration> reconnect_delays = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                            std::chrono::seconds(2), std::chrono::seconds(4),
                                            std::chrono::seconds(8)};
  // How long a stream whose key was refused waits for a new one.
  Duration key_wait = std::chrono::seconds(60);
};

// The build's recognition host; in development builds TALVORA_DEV_DEEPGRAM_HOST replaces it and
// TALVORA_DEV_CA_FILE adds a trusted CA (both are ignored in release builds).
DeepgramOptions default_deepgram_options();

// What a stream needs of the application: where it runs, the key to connect with again, and
// where its events go.
struct StreamHost {
  boost::asio::any_io_executor executor;
  // The latest key the page gave (set_deepgram_key); without it reconnects use the stream's own.
  std::function<std::optional<std::string>()> current_key;
  // A signal raised the next time the page gives a key. Without it a stream waiting for a new
  // key reads current_key only when its wait begins and when it is over.
  std::function<OneShot()> next_key;
  // Hands an event ("transcript", "system-transcript", "capture-status") to the page; an error
  // text when it could not. Callable from any thread.
  std::function<std::expected<void, std::string>(std::string_view event,
                                                 const nlohmann::json& payload)>
      emit;
};

// How a stream is tied to the capture source it serves.
struct SourceLink {
  // Raised when the source is stopped: a first connection still being made is abandoned at once
  // (its resolve, connect or handshake ends where it is), and connect_deepgram fails with
  // kConnectCancelled.
  OneShot stopped;
  // Runs when the stream gives up for good, before "lost" is reported: turns the source off (its
  // flag, its stored sender, its native capture) if it still streams into `channel`. Answers
  // whether it did; "lost" is reported only then. Without it "lost" is always reported.
  std::function<boost::asio::awaitable<bool>(const void* channel)> release;
};

// The error text of a connection attempt abandoned through SourceLink::stopped.
inline constexpr const char* kConnectCancelled =
    "Deepgram WS connect failed: cancelled because the source was stopped";

// A stream for `source`: its events and log lines are named after it (source.hpp).
boost::asio::awaitable<Result<AudioSender>> connect_deepgram(StreamHost host, std::string api_key,
                                                             AudioSource source);
boost::asio::awaitable<Result<AudioSender>> connect_deepgram(StreamHost host, std::string api_key,
                                                             AudioSource source,
                                                             DeepgramOptions options,
                                                             SourceLink link = {});

}  // namespace talvora::audio
