// Small questions and requests to the desktop: where downloads go, whether the screen and the
// microphone can be read, and starting the desktop's settings application.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace talvora::platform {

// Whether a D-Bus session bus is running: its address is set, or its socket exists in the
// user's runtime folder. Never starts one (GLib's autolaunch would).
bool session_bus_reachable();

// When no session bus runs, points this process (and what it starts) at an address that D-Bus
// clients refuse at once. Left alone, GLib would start a bus for the display through dbus-launch
// the first time anything asks for one (the application's registration, the accessibility
// bridge, the web engine), and that bus and its accessibility daemons would outlive the app.
// Changes the environment: call it before any other thread runs.
void refuse_session_bus_autolaunch();

// The user's download folder from the XDG user directories; nothing when none is configured.
std::optional<std::filesystem::path> downloads_dir();

// Whether the root window of the X display can be read. X11 has no screen-recording permission
// of its own; a display that cannot be opened or refuses the read counts as no access. Never
// prompts.
bool can_read_screen();

// Asks the sound server (PulseAudio, or PipeWire's pulse server) for its default source. True
// when the server answers within the timeout and that source is a real input, not the monitor of
// an output. Blocks the calling thread.
bool default_audio_input_available(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Starts the desktop's settings application (its privacy page where it has one) without waiting
// for it. The error is a text for the user.
std::expected<void, std::string> open_privacy_settings();

}  // namespace talvora::platform
