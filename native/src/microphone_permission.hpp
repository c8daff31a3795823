// The platform's microphone authorization status, numbered as the start log line prints it:
// 0 not determined, 1 restricted, 2 denied, 3 authorized.
#pragma once

#include <functional>

namespace talvora::capture {

enum class MicPermission { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

MicPermission microphone_permission_status();

// Asks the user for access; `done` runs once with the answer, on a thread of the platform's choice.
void request_microphone_permission(std::function<void(bool granted)> done);

}  // namespace talvora::capture
