// How a user ends the program from outside its windows: on Linux SIGINT or SIGTERM, on Windows a console control
// event (Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down) asks once for an orderly exit; a
// second one ends the process at once with status 130. And the end of the user's session (logging off,
// restarting, shutting down) as the desktop tells a program's windows.
#pragma once

#include <chrono>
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

// How long the end of a session waits at most for the program's orderly exit once the system has said the session
// ends: longer than the exit takes before it forces its own end (30 s).
inline constexpr std::chrono::seconds session_end_hold{40};

// Watches for the end of the user's session. Windows: a hidden top-level window on a thread of its own (the system
// sends the session's end to every top-level window) answers WM_QUERYENDSESSION with TRUE, so the program never
// holds a log-off up, and `on_ending` runs on that thread at the first WM_QUERYENDSESSION or WM_ENDSESSION with
// TRUE. The system may end the process as soon as WM_ENDSESSION with TRUE has been answered, so that message is
// held until the orderly exit has ended the process, for at most session_end_hold. WM_ENDSESSION with FALSE (the
// end was cancelled) does nothing more. `on_ending` runs once per watch; a second call replaces the first.
// Simulated: the test desk's query_end_session tells it. Call it early in main.
void watch_session_end(std::function<void()> on_ending);

}  // namespace murmia::platform
