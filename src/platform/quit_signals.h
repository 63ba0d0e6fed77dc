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

// Windows: the program is a desktop program, with no console of its own; started from a console (a command
// prompt), it joins that console (AttachConsole(ATTACH_PARENT_PROCESS)), so its lines are written there and Ctrl+C
// there asks for the orderly exit. An output the starting program handed over (a redirection) is kept. Linux:
// nothing; the program writes where it was started. Call it first thing in main, before anything is written.
void attach_parent_console();

// Whether the program's output goes where the user who started it reads it: on Windows a console it joined;
// on Linux always (the program writes to the terminal or the output it was started with).
bool output_reaches_user();

}  // namespace murmia::platform
