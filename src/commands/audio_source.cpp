#include "commands/audio_source.hpp"

#include "core/blocking.hpp"

namespace talvora::commands {

namespace {

namespace asio = boost::asio;

// With the source's lock held. The library's stop may wait for a start or a device change
// underway, so it runs on the blocking executor.
asio::awaitable<void> turn_off(AppHandle app, std::shared_ptr<CaptureSource> source,
                               std::optional<audio::AudioSender> stored) {
  stored.reset();
  // The bridge frees its sender: the channel closes.
  co_await run_blocking(app, source->stop_native);
  (app.state->*source->capturing).set(false);
}

// When the source's stream gives up: the source goes off unless a stop (and maybe a new start)
// came first, in which case the stored sender belongs to another stream or to none.
asio::awaitable<bool> release_source(AppHandle app, std::shared_ptr<CaptureSource> source,
                                     const void* channel) {
  auto held = co_await source->lock.lock();
  auto& slot = app.state->*source->sender;
  if (auto current = slot.get(); !current || current->channel() != channel) co_return false;
  co_await turn_off(app, source, slot.take());
  co_return true;
}

// Raised by set_deepgram_key. One for the whole process: a stream woken by a key given to
// another application state (tests run several) reads its own key, finds nothing new and waits
// on.
audio::SignalSeries& keys_given() {
  static audio::SignalSeries given;
  return given;
}

}  // namespace

void give_key(const AppHandle& app, std::string key) {
  app.state->deepgram_key.set(std::move(key));
  keys_given().raise();
}

audio::StreamHost stream_host(const AppHandle& app) {
  audio::StreamHost host;
  host.executor = app.executor;
  if (AppState* state = app.state) {
    host.current_key = [state] { return state->deepgram_key.get(); };
    host.next_key = [] { return keys_given().next(); };
  }
  if (shell::Shell* shell = app.shell) {
    host.emit = [shell](std::string_view event, const nlohmann::json& payload) {
      return shell->emit(event, payload);
    };
  }
  return host;
}

capture::AudioSink channel_sink(audio::AudioSender sender) {
  capture::AudioSink sink;
  sink.chunk = [sender](std::vector<std::uint8_t> pcm) {
    const auto error = sender.try_send(audio::AudioChunk{std::move(pcm)});
    if (!error) return capture::Delivery::Queued;
    return *error == audio::TrySendError::Full ? capture::Delivery::Full
                                               : capture::Delivery::Closed;
  };
  sink.lost = [sender](std::string message) { sender.report_source_lost(std::move(message)); };
  return sink;
}

asio::awaitable<Result<audio::AudioSender>> connect_source(AppHandle app,
                                                           std::shared_ptr<CaptureSource> source,
                                                           std::string key,
                                                           audio::OneShot stopped) {
  audio::SourceLink link;
  link.stopped = stopped;
  link.release = [app, source](const void* channel) {
    return release_source(app, source, channel);
  };
  auto sender =
      co_await audio::connect_deepgram(stream_host(app), std::move(key), source->audio,
                                       audio::default_deepgram_options(), std::move(link));
  // A stop that came just as the connection was made cancels the start all the same.
  if (sender && stopped.raised()) {
    co_return fail(AppError::audio(audio::kConnectCancelled));
  }
  co_return sender;
}

void mark_started(const AppHandle& app, CaptureSource& source, audio::AudioSender sender) {
  (app.state->*source.capturing).set(true);
  (app.state->*source.sender).set(std::move(sender));
}

asio::awaitable<CommandResult> stop_source(AppHandle app, std::shared_ptr<CaptureSource> source) {
  source->stops.raise();  // cancels a start still connecting
  auto held = co_await source->lock.lock();
  auto stored = (app.state->*source->sender).take();
  // Without waiting: with a full or closed channel the close request is lost.
  if (stored) stored->try_send(audio::Close{});
  co_await turn_off(app, source, std::move(stored));
  co_return Json(nullptr);
}

}  // namespace talvora::commands
