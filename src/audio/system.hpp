// The system-audio entry point of the capture commands.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "app/app_error.hpp"
#include "app/app_handle.hpp"
#include "audio/audio_channel.hpp"

namespace talvora::audio {

// Starts capturing the computer's audio output into the given channel; the library's blocking
// start call runs on app.blocking.
boost::asio::awaitable<Result<void>> start_system_capture(AppHandle app,
                                                          std::filesystem::path library,
                                                          AudioSender sender);

}  // namespace talvora::audio
