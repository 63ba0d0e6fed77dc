// How a Linux user ends the program: SIGINT or SIGTERM asks once for an orderly exit; a second one ends the
// process at once with status 130.
#pragma once

#include <functional>

namespace murmia::platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it) and starts a thread
// that waits for them. Call it first thing in main. `on_first` runs on that thread.
void install_quit_signals(std::function<void()> on_first);

}  // namespace murmia::platform
