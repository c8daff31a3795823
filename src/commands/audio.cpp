// "set_deepgram_key", "start_mic_capture" and "stop_mic_capture": the page's handle on
// microphone transcription.
#include <memory>

#include "audio/async_mutex.hpp"
#include "audio/deepgram_client.hpp"
#include "commands/command_table.hpp"
#include "platform/native_bridge.hpp"

namespace talvora::commands {

namespace {

namespace asio = boost::asio;
using SourceLock = std::shared_ptr<audio::AsyncMutex>;

asio::awaitable<CommandResult> set_deepgram_key(AppHandle app, Json args) {
  auto key = string_arg(args, "set_deepgram_key", "apiKey");
  if (!key) co_return fail(key.error());
  // Not validated: running connections keep their key, the next start uses this one.
  app.state->deepgram_key.set(std::move(*key));
  co_return Json(nullptr);
}

// Start and stop of the microphone hold the source's lock for the whole command, so they never
// interleave.
asio::awaitable<CommandResult> start_mic_capture(AppHandle app, SourceLock lock) {
  auto held = co_await lock->lock();
  if (app.state->mic_capturing.get()) co_return Json(nullptr);
  auto key = app.state->deepgram_key.get();
  if (!key) co_return fail(AppError::audio("No Deepgram API key set"));
  auto sender = co_await audio::connect_deepgram(app, std::move(*key), "mic");
  if (!sender) co_return fail(sender.error());
  // From here on every failure drops the sender, which ends the connection's writer.
  auto library = platform::resolve_helper_dylib(app);
  if (!library) co_return fail(library.error());
  auto started = co_await platform::start_mic_capture_native(*library, *sender);
  if (!started) co_return fail(started.error());
  app.state->mic_capturing.set(true);
  app.state->mic_sender.set(std::move(*sender));
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> stop_mic_capture(AppHandle app, SourceLock lock) {
  auto held = co_await lock->lock();
  if (auto sender = app.state->mic_sender.take()) {
    // Without waiting: with a full or closed channel the close request is lost.
    sender->try_send(audio::Close{});
  }
  platform::stop_mic_capture_native();
  app.state->mic_capturing.set(false);
  co_return Json(nullptr);
}

}  // namespace

void register_audio_commands(CommandTable& table) {
  auto lock = std::make_shared<audio::AsyncMutex>();
  table.add("set_deepgram_key", &set_deepgram_key);
  table.add("start_mic_capture",
            [lock](AppHandle app, Json) { return start_mic_capture(std::move(app), lock); });
  table.add("stop_mic_capture",
            [lock](AppHandle app, Json) { return stop_mic_capture(std::move(app), lock); });
}

}  // namespace talvora::commands
