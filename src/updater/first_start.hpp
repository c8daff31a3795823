// The first start of an installed update. The process that installed it restarts as a small
// supervisor ("--finish-update", before any window or bus connection exists) which starts the
// new version and waits until it reports a successful start; if it ends or hangs before that,
// the previous version is put back and started instead.
#pragma once

#include <chrono>
#include <optional>

namespace talvora::updater {

// Replaces the process with the application again, through the supervisor when an installed
// update has not started yet. Returns only when the exec failed.
void restart(char** argv);

// When argv[1] is "--finish-update": supervises the new version's first start and returns the
// exit status to end with (it may also exec the previous version). Nothing otherwise.
std::optional<int> finish_update(int argc, char** argv,
                                 std::chrono::seconds start_timeout = std::chrono::seconds(120));

// Called once the application has started: when it is an update's first start, the update is
// kept and the replaced version removed.
void confirm_started();

}  // namespace talvora::updater
