#include "audio/system.hpp"

#include "platform/native_bridge.hpp"

namespace talvora::audio {

// Hands the system-audio start to the platform bridge, moving in the app handle, library path and
// audio sender, and returns the bridge's result.
boost::asio::awaitable<Result<void>> start_system_capture(AppHandle app,
                                                          std::filesystem::path library,
                                                          AudioSender sender) {
  co_return co_await platform::start_system_audio_capture(std::move(app), std::move(library),
                                                          std::move(sender));
}

}  // namespace talvora::audio
