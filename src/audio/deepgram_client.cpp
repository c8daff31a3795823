// The recognition stream: one source's audio carried across its connections to the service
// (recognition_connection.cpp makes each), with reconnects, the wait for a new key, and the
// page's events.
#include "audio/deepgram_client.hpp"

#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "audio/deepgram_response.hpp"
#include "audio/recognition_connection.hpp"
#include "base/log.hpp"
#include "base/utf8_lossy.hpp"

namespace talvora::audio {

namespace {

using namespace detail;

constexpr std::string_view kStatusEvent = "capture-status";

struct Ticker {
  explicit Ticker(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// The writer's timer runs in its own coroutine and feeds ticks into the writer's channel, so
// the writer only ever awaits the channel. A tick missed while a write took longer than the
// period is skipped, not caught up.
asio::awaitable<void> run_ticker(std::shared_ptr<Ticker> ticker, TickSource ticks,
                                 std::chrono::steady_clock::duration period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!ticker->stopped) {
    ticker->timer.expires_at(next);
    auto [ec] = co_await ticker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || ticker->stopped) break;
    ticks.tick();
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period;
  }
}

// Everything a stream keeps from one connection to the next. Used on its strand only.
struct Stream {
  StreamHost host;
  AudioSource source;
  std::string prefix;  // of its log lines
  Target target;
  std::shared_ptr<ssl::context> tls;
  DeepgramOptions options;
  SourceLink link;
  std::string key;  // the key of the latest connection
};

ConnectionSettings connection_settings(const Stream& stream) {
  return {stream.target, stream.tls, stream.options.connect_timeout, stream.options.write_timeout,
          stream.prefix};
}

// Hands an event to the host; a failure is logged, never thrown.
void emit_event(const StreamHost& host, const std::string& prefix, std::string_view event,
                const nlohmann::json& payload) {
  if (!host.emit) return;
  std::string emit_error;
  try {
    auto emitted = host.emit(event, payload);
    if (!emitted) emit_error = emitted.error();
  } catch (const std::exception& error) {
    emit_error = error.what();
  }
  if (!emit_error.empty()) logs::err(prefix + "Failed to emit event: " + emit_error);
}

void emit_status(const Stream& stream, std::string_view state, const std::string& message) {
  // Messages may carry the service's own texts: only valid UTF-8 goes into the payload.
  const nlohmann::json payload = {{"source", source_names(stream.source).tag},
                                  {"state", state},
                                  {"message", talvora::utf8_lossy(message)}};
  emit_event(stream.host, stream.prefix, kStatusEvent, payload);
}

// The receiving half of one connection. When the connection ends before the stream meant it to,
// it marks the connection dead and wakes the writer, which may be waiting for audio.
asio::awaitable<void> run_reader(StreamHost host, AudioSource source,
                                 std::shared_ptr<Connection> connection, TickSource wake) {
  const std::string prefix = log_prefix(source);
  const std::string_view event_name = source_names(source).transcript_event;
  bool first_transcript_logged = false;
  auto& ws = connection->ws;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const bool closed = ec == websocket::error::closed;  // the service ended the stream
      if (!closed && !connection->dead) logs::err(prefix + "WebSocket read error: " + describe(ec));
      if (!connection->stream_finished) {
        connection->kill(closed ? closed_by_service(ws.reason()) : describe(ec));
        wake.tick();
      }
      break;
    }
    connection->last_heard = Clock::now();
    if (!ws.got_text()) continue;
    std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    auto response = parse_deepgram_response(text);
    if (!response) {
      logs::err(prefix + "Failed to parse response: " + response.error());
      continue;
    }
    auto event = transcript_event(*response);
    if (!event) continue;
    if (!first_transcript_logged) {
      first_transcript_logged = true;
      logs::err(prefix + "First transcript: \"" + std::string(utf8_prefix(event->text, 80)) + "\"");
    }
    emit_event(host, prefix, event_name, transcript_payload(*event));
  }
  logs::err(prefix + "Reader task exiting");
}

void start_reader(const Stream& stream, const std::shared_ptr<Connection>& connection,
                  const AudioReceiver& audio) {
  asio::co_spawn(connection->resolver.get_executor(),
                 run_reader(stream.host, stream.source, connection, audio.tick_source()),
                 ignore_task_exception);
}

enum class StreamEnd {
  finished,     // CloseStream sent, or every sender gone: the source was stopped
  died,         // the connection died while the source still captures
  source_lost,  // the capture behind the channel ended for good
};

// Sends the channel's audio over one connection until the stream or the connection ends. A chunk
// that could not be sent is kept in `carry` for the next connection.
asio::awaitable<StreamEnd> stream_audio(const Stream& stream,
                                        std::shared_ptr<Connection> connection,
                                        AudioReceiver& audio, std::optional<AudioChunk>& carry,
                                        std::string& lost_message) {
  const Duration limit = stream.options.write_timeout;
  bool first_chunk_sent = false;
  auto send_chunk = [&](AudioChunk& chunk) -> asio::awaitable<bool> {
    if (!first_chunk_sent) {
      first_chunk_sent = true;
      logs::err(stream.prefix + "First audio chunk sent (" + std::to_string(chunk.bytes.size()) +
                " bytes)");
    }
    if (co_await send_frame(connection, Frame::binary, asio::buffer(chunk.bytes), limit)) {
      logs::err(stream.prefix + "WebSocket send failed");
      carry = std::move(chunk);
      co_return false;
    }
    co_return true;
  };
  auto finish = [&](bool close_stream) -> asio::awaitable<void> {
    connection->stream_finished = true;
    if (close_stream && !connection->dead) co_await send_text(connection, kCloseStream, limit);
  };

  if (carry) {
    AudioChunk chunk = std::move(*carry);
    carry.reset();
    if (!co_await send_chunk(chunk)) co_return StreamEnd::died;
  }
  for (;;) {
    Received item = co_await audio.receive();
    if (auto* chunk = std::get_if<AudioChunk>(&item)) {
      if (connection->dead) {
        carry = std::move(*chunk);
        co_return StreamEnd::died;
      }
      if (!co_await send_chunk(*chunk)) co_return StreamEnd::died;
    } else if (std::holds_alternative<Tick>(item)) {
      if (connection->dead) co_return StreamEnd::died;
      const Duration silent = Clock::now() - connection->last_heard;
      if (silent >= stream.options.silence_timeout) {
        connection->kill("no frame from Deepgram within " +
                         seconds_text(stream.options.silence_timeout));
        co_return StreamEnd::died;
      }
      if (co_await send_text(connection, kKeepAlive, limit)) co_return StreamEnd::died;
      // KeepAlive gets no answer; a ping does, from a service that is still there.
      if (silent >= stream.options.silence_timeout / 2 &&
          co_await send_frame(connection, Frame::ping, {}, limit)) {
        co_return StreamEnd::died;
      }
    } else if (std::holds_alternative<Close>(item)) {
      co_await finish(true);
      co_return StreamEnd::finished;
    } else if (auto* lost = std::get_if<SourceLost>(&item)) {
      lost_message = std::move(lost->message);
      co_await finish(true);  // the results of what was sent still come back
      co_return StreamEnd::source_lost;
    } else {
      co_await finish(false);  // every sender is gone and the queue is drained: no CloseStream
      co_return StreamEnd::finished;
    }
  }
}

// Waits until `until`, or less: the wait ends as soon as any of `wakers` is raised.
asio::awaitable<void> wait_until(Clock::time_point until, std::vector<OneShot> wakers) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, until);
  std::vector<OneShot::Registration> registrations;
  for (const auto& waker : wakers) {
    registrations.push_back(waker.on_raise(timer->get_executor(), [timer] { timer->cancel(); }));
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits `duration`; false as soon as the source is stopped.
asio::awaitable<bool> pause(Duration duration, const OneShot& stopped) {
  std::vector<OneShot> wakers{stopped};
  co_await wait_until(Clock::now() + duration, std::move(wakers));
  co_return !stopped.raised();
}

// Waits up to the key wait for set_deepgram_key to bring a key other than `refused`.
asio::awaitable<std::optional<std::string>> wait_for_new_key(const Stream& stream,
                                                             const std::string& refused,
                                                             const OneShot& stopped) {
  if (!stream.host.current_key) co_return std::nullopt;
  const auto until = Clock::now() + stream.options.key_wait;
  for (;;) {
    // Taken before the key is read, so that a key given in between is not missed.
    std::vector<OneShot> wakers{stopped};
    if (stream.host.next_key) wakers.push_back(stream.host.next_key());
    if (auto key = stream.host.current_key(); key && *key != refused) co_return key;
    if (stopped.raised() || Clock::now() >= until) co_return std::nullopt;
    co_await wait_until(until, std::move(wakers));
  }
}

// A new connection for a stream whose connection died, or why there is none: empty when the
// source was stopped meanwhile.
asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> reconnect(
    Stream& stream, const AudioReceiver& audio) {
  const OneShot stopped = audio.senders_gone();
  const auto& delays = stream.options.reconnect_delays;
  std::string last_error;
  std::size_t attempt = 0;
  bool wait = true;
  while (attempt < delays.size()) {
    if (wait && !co_await pause(delays[attempt], stopped)) co_return std::unexpected("");
    wait = true;
    ++attempt;
    if (stream.host.current_key) stream.key = stream.host.current_key().value_or(stream.key);
    auto connection = co_await open_connection(connection_settings(stream), stream.key, stopped);
    if (connection) co_return std::move(*connection);
    if (connection.error().cancelled) co_return std::unexpected("");
    last_error = connection.error().text;
    logs::err(stream.prefix + "Reconnect attempt " + std::to_string(attempt) +
              " failed: " + last_error);
    if (connection.error().key_refused) {
      logs::err(stream.prefix + "Waiting up to " + seconds_text(stream.options.key_wait) +
                " for a new key");
      auto fresh = co_await wait_for_new_key(stream, stream.key, stopped);
      if (!fresh) {
        if (stopped.raised()) co_return std::unexpected("");
        co_return std::unexpected("Deepgram refused the key and no new key came within " +
                                  seconds_text(stream.options.key_wait));
      }
      --attempt;  // a new key gets a try of its own, at once
      wait = false;
    }
  }
  co_return std::unexpected("No connection to Deepgram after " + std::to_string(attempt) +
                            " attempts: " + last_error);
}

// The stream gives up: the source is turned off first, so that the page can start it again as
// soon as it hears "lost".
asio::awaitable<void> give_up(Stream& stream, const AudioReceiver& audio,
                              const std::string& message) {
  logs::err(stream.prefix + "Giving up: " + message);
  bool released = true;
  if (stream.link.release) released = co_await stream.link.release(audio.channel());
  if (released) emit_status(stream, "lost", message);
}

// The writer: owns the channel's receiving end for the stream's whole life and makes a new
// connection whenever the current one dies while the source captures.
asio::awaitable<void> run_stream(std::shared_ptr<Stream> stream,
                                 std::shared_ptr<Connection> connection, AudioReceiver audio,
                                 std::shared_ptr<Ticker> ticker) {
  struct Ending {
    const Stream& stream;
    AudioReceiver& audio;
    Ticker& ticker;
    ~Ending() {
      logs::err(stream.prefix + "Writer task exiting");
      ticker.stopped = true;
      ticker.timer.cancel();
      audio.close();
    }
  } ending{*stream, audio, *ticker};

  std::optional<AudioChunk> carry;
  std::string lost_message;
  for (;;) {
    const StreamEnd end = co_await stream_audio(*stream, connection, audio, carry, lost_message);
    if (end == StreamEnd::finished) co_return;
    if (end == StreamEnd::source_lost) {
      co_await give_up(*stream, audio, lost_message);
      co_return;
    }
    const std::string reason =
        connection->failure.empty() ? "connection ended" : connection->failure;
    connection.reset();
    if (!audio.has_senders()) co_return;  // stopped meanwhile: nothing to reconnect for
    logs::err(stream->prefix + "Connection lost: " + reason);
    emit_status(*stream, "reconnecting", "Connection to Deepgram lost (" + reason + ")");
    auto next = co_await reconnect(*stream, audio);
    if (!next) {
      if (!next.error().empty()) co_await give_up(*stream, audio, next.error());
      co_return;
    }
    connection = std::move(*next);
    start_reader(*stream, connection, audio);
    logs::err(stream->prefix + "Reconnected");
    emit_status(*stream, "live", "Reconnected to Deepgram");
  }
}

asio::awaitable<Result<AudioSender>> connect_on_strand(StreamHost host, std::string api_key,
                                                       AudioSource source, DeepgramOptions options,
                                                       SourceLink link) {
  auto stream = std::make_shared<Stream>();
  stream->host = std::move(host);
  stream->source = source;
  stream->prefix = log_prefix(source);
  stream->target = parse_host(options.host);
  stream->options = std::move(options);
  stream->link = std::move(link);
  stream->key = api_key;

  if (!valid_header_value("Token " + api_key)) {
    co_return fail(
        AppError::audio("Failed to build WS request: invalid value for header \"Authorization\""));
  }
  const Target& target = stream->target;
  if (target.host.empty() || !valid_header_value(target.host_header)) {
    co_return fail(
        AppError::audio("Failed to build WS request: invalid host \"" + target.host_header + "\""));
  }

  stream->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  stream->tls->set_default_verify_paths(ec);
  if (!ec && stream->options.extra_ca_file) {
    stream->tls->load_verify_file(*stream->options.extra_ca_file, ec);
  }
  if (ec) co_return fail(AppError::audio("Deepgram WS connect failed: " + describe(ec)));
  stream->tls->set_verify_mode(ssl::verify_peer);

  auto connection =
      co_await open_connection(connection_settings(*stream), api_key, stream->link.stopped);
  if (!connection) co_return fail(AppError::audio(connection.error().text));

  // The channel, the reader of this connection, the keep-alive ticker and the writer.
  auto strand = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_audio_channel(strand);
  start_reader(*stream, *connection, receiver);
  auto ticker = std::make_shared<Ticker>(strand);
  asio::co_spawn(strand,
                 run_ticker(ticker, receiver.tick_source(), stream->options.keepalive_period),
                 ignore_task_exception);
  asio::co_spawn(strand, run_stream(stream, std::move(*connection), std::move(receiver), ticker),
                 ignore_task_exception);
  co_return std::move(sender);
}

}  // namespace

asio::awaitable<Result<AudioSender>> connect_deepgram(StreamHost host, std::string api_key,
                                                      AudioSource source, DeepgramOptions options,
                                                      SourceLink link) {
  asio::any_io_executor strand = asio::make_strand(host.executor);
  co_return co_await asio::co_spawn(strand,
                                    connect_on_strand(std::move(host), std::move(api_key), source,
                                                      std::move(options), std::move(link)),
                                    asio::use_awaitable);
}

}  // namespace talvora::audio
