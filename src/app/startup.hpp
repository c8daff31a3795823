// Program start-up: managed state, facilities, command dispatcher, the start-up hook and the
// event loop.
#pragma once

namespace talvora {

// Runs the application; returns the process exit status when the event loop has ended.
int run(int argc, char** argv);

}  // namespace talvora
