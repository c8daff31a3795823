// "start_system_audio" and "stop_system_audio": transcription of the computer's audio output.
#include <memory>

#include "capture/native_bridge.hpp"
#include "commands/audio_source.hpp"
#include "commands/command_table.hpp"

namespace talvora::commands {

namespace {

namespace asio = boost::asio;
using Source = std::shared_ptr<CaptureSource>;

// The library is looked for before the key: a missing library is reported even without a key,
// and before any connection is made.
asio::awaitable<CommandResult> start_system_audio(AppHandle app, Source source) {
  auto stopped = source->stops.next();
  auto held = co_await source->lock.lock();
  if (app.state->system_audio_capturing.get()) co_return Json(nullptr);
  auto library = capture::resolve_helper_dylib(app);
  if (!library) co_return fail(library.error());
  auto key = app.state->deepgram_key.get();
  if (!key) co_return fail(AppError::audio("No Deepgram API key set"));
  auto sender = co_await connect_source(app, source, std::move(*key), std::move(stopped));
  if (!sender) co_return fail(sender.error());
  auto started = co_await capture::start_system_audio_capture(app, *library, channel_sink(*sender));
  if (!started) co_return fail(started.error());
  mark_started(app, *source, std::move(*sender));
  co_return Json(nullptr);
}

}  // namespace

void register_system_audio_commands(CommandTable& table) {
  auto source = std::make_shared<CaptureSource>(
      audio::AudioSource::system, &AppState::system_audio_capturing, &AppState::system_audio_sender,
      &capture::stop_system_audio_capture);
  table.add("start_system_audio",
            [source](AppHandle app, Json) { return start_system_audio(std::move(app), source); });
  table.add("stop_system_audio",
            [source](AppHandle app, Json) { return stop_source(std::move(app), source); });
}

}  // namespace talvora::commands
