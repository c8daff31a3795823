// "start_system_audio" and "stop_system_audio": transcription of the computer's audio output.
#include <memory>

#include "audio/async_mutex.hpp"
#include "audio/deepgram_client.hpp"
#include "audio/system.hpp"
#include "commands/command_table.hpp"
#include "platform/native_bridge.hpp"

namespace talvora::commands {

namespace {

namespace asio = boost::asio;
using SourceLock = std::shared_ptr<audio::AsyncMutex>;

// The library is looked for before the key: a missing library is reported even without a key,
// and before any connection is made.
asio::awaitable<CommandResult> start_system_audio(AppHandle app, SourceLock lock) {
  auto held = co_await lock->lock();
  if (app.state->system_audio_capturing.get()) co_return Json(nullptr);
  auto library = platform::resolve_helper_dylib(app);
  if (!library) co_return fail(library.error());
  auto key = app.state->deepgram_key.get();
  if (!key) co_return fail(AppError::audio("No Deepgram API key set"));
  auto sender = co_await audio::connect_deepgram(app, std::move(*key), "system");
  if (!sender) co_return fail(sender.error());
  auto started = co_await audio::start_system_capture(*library, *sender);
  if (!started) co_return fail(started.error());
  app.state->system_audio_capturing.set(true);
  app.state->system_audio_sender.set(std::move(*sender));
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> stop_system_audio(AppHandle app, SourceLock lock) {
  auto held = co_await lock->lock();
  if (auto sender = app.state->system_audio_sender.take()) sender->try_send(audio::Close{});
  platform::stop_system_audio_capture();
  app.state->system_audio_capturing.set(false);
  co_return Json(nullptr);
}

}  // namespace

void register_system_audio_commands(CommandTable& table) {
  auto lock = std::make_shared<audio::AsyncMutex>();
  table.add("start_system_audio",
            [lock](AppHandle app, Json) { return start_system_audio(std::move(app), lock); });
  table.add("stop_system_audio",
            [lock](AppHandle app, Json) { return stop_system_audio(std::move(app), lock); });
}

}  // namespace talvora::commands
