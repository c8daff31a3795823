// "set_deepgram_key", "start_mic_capture" and "stop_mic_capture": the page's handle on
// microphone transcription.
#include <memory>

#include "base/invoke_args.hpp"
#include "capture/native_bridge.hpp"
#include "commands/audio_source.hpp"
#include "commands/command_table.hpp"

namespace talvora::commands {

namespace {

namespace asio = boost::asio;
using Source = std::shared_ptr<CaptureSource>;

asio::awaitable<CommandResult> set_deepgram_key(AppHandle app, Json args) {
  auto key = talvora::string_arg(args, "set_deepgram_key", "apiKey");
  if (!key) co_return fail(AppError::other(key.error()));
  // Not validated. Running streams take it when they have to connect again; the next start
  // uses it.
  give_key(app, std::move(*key));
  co_return Json(nullptr);
}

// Start and stop of the microphone hold the source's lock for the whole command, so they never
// interleave; a stop cancels a start that is still connecting.
asio::awaitable<CommandResult> start_mic_capture(AppHandle app, Source source) {
  auto stopped = source->stops.next();
  auto held = co_await source->lock.lock();
  if (app.state->mic_capturing.get()) co_return Json(nullptr);
  auto key = app.state->deepgram_key.get();
  if (!key) co_return fail(AppError::audio("No Deepgram API key set"));
  auto sender = co_await connect_source(app, source, std::move(*key), std::move(stopped));
  if (!sender) co_return fail(sender.error());
  // From here on every failure drops the sender, which ends the stream.
  auto library = capture::resolve_helper_dylib(app);
  if (!library) co_return fail(library.error());
  auto started = co_await capture::start_mic_capture_native(app, *library, channel_sink(*sender));
  if (!started) co_return fail(started.error());
  mark_started(app, *source, std::move(*sender));
  co_return Json(nullptr);
}

}  // namespace

void register_audio_commands(CommandTable& table) {
  auto source =
      std::make_shared<CaptureSource>(audio::AudioSource::microphone, &AppState::mic_capturing,
                                      &AppState::mic_sender, &capture::stop_mic_capture_native);
  table.add("set_deepgram_key", &set_deepgram_key);
  table.add("start_mic_capture",
            [source](AppHandle app, Json) { return start_mic_capture(std::move(app), source); });
  table.add("stop_mic_capture",
            [source](AppHandle app, Json) { return stop_source(std::move(app), source); });
}

}  // namespace talvora::commands
