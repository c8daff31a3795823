// Whether the sound server's default source is a real input: the check the microphone makes
// before it records, and the executable's answer to the microphone-permission question. Built
// into a small static library of its own that the capture library and the executable both link.
#pragma once

#include <chrono>
#include <optional>

#include "linux/pulse_connection.hpp"

namespace talvora::capture::pulse {

// The default source when it is an input. Nothing when the server has no default source, when
// that source is the monitor of an output (the server's fallback when it has no input at all:
// recording it would hear the computer's own output as the user's voice), or when the server does
// not answer in time; `error` then says why. Blocks: not on the loop thread, not with its lock.
std::optional<SourceInfo> default_input_source(PulseConnection& connection, int& error);

// The same check over a connection of its own, made and closed here, for a caller that has none.
// False also when no server answers within `timeout` in all.
bool default_input_available(std::chrono::milliseconds timeout);

}  // namespace talvora::capture::pulse
