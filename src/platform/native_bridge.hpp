// The executable's side of the capture library boundary: finding, loading and binding
// libTalvora once, starting and stopping captures, and adapting callbacks, codes and buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_error.hpp"
#include "app/app_handle.hpp"
#include "audio/audio_channel.hpp"

namespace talvora::platform {

// Path of libTalvora.so: the installed resource directory under "binaries", else the build tree.
Result<std::filesystem::path> resolve_helper_dylib(const AppHandle& app);

Result<void> load_dylib(const std::filesystem::path& path);

boost::asio::awaitable<Result<void>> start_mic_capture_native(std::filesystem::path path,
                                                              audio::AudioSender sender);
boost::asio::awaitable<Result<void>> start_system_audio_capture(std::filesystem::path path,
                                                                audio::AudioSender sender);
void stop_mic_capture_native();
void stop_system_audio_capture();

std::optional<std::string> get_last_mic_error_description();

// The screenshot as base64 JPEG text.
Result<std::string> capture_screen_native(const std::filesystem::path& path);

}  // namespace talvora::platform
