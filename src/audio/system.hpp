// The system-audio entry point of the capture commands.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "app/app_error.hpp"
#include "audio/audio_channel.hpp"

namespace talvora::audio {

// Starts capturing the computer's audio output into the given channel.
boost::asio::awaitable<Result<void>> start_system_capture(std::filesystem::path library,
                                                          AudioSender sender);

}  // namespace talvora::audio
