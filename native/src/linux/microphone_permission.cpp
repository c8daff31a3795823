#include "microphone_permission.hpp"

namespace talvora::capture {

// Outside sandboxes Linux has no per-application microphone permission: whoever can reach the
// sound server may record. A missing server or device shows up later as "no input device".
MicPermission microphone_permission_status() { return MicPermission::authorized; }

// Never reached while the status reads authorized; answers at once should that ever change.
void request_microphone_permission(std::function<void(bool granted)> done) { done(true); }

}  // namespace talvora::capture
