// Work handed to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace talvora::shell::gtk {

// Runs fn on the main loop (at once when called there with the loop idle, else queued). A fault
// in fn is logged, never thrown into the loop.
void invoke_on_main(std::function<void()> fn);

}  // namespace talvora::shell::gtk
