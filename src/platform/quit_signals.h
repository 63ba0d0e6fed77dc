// How a user ends the program from outside its windows: on Linux SIGINT or SIGTERM, on Windows a console control
// event (Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down) asks once for an orderly exit; a
// second one ends the process at once with status 130.
#pragma once

#include <functional>

namespace murmia::platform {

// Linux: blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it) and starts a
// thread that waits for them. Windows: installs the console control handler. Call it first thing in main.
// `on_first` runs on that thread (on Windows the system's handler thread).
void install_quit_signals(std::function<void()> on_first);

}  // namespace murmia::platform
