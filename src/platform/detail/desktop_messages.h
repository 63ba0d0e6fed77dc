// The desktop's own messages for the thread that runs a main loop. On Windows a thread that made windows, a
// keyboard hook, a registered hot key or a notification-area icon must take their messages from its queue itself;
// the main loop does that between its tasks and timers and sleeps on the queue and a wake-up of its own together.
// The simulated desktop delivers its messages through the loop's tasks, so it has none here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace murmia::platform {
class MainLoop;
}

namespace murmia::platform::detail {

// Whether a loop's thread has desktop messages to serve.
bool desktop_messages_pumped();

enum class DesktopMessages : std::uint8_t {
  none,        // nothing was waiting
  dispatched,  // at least one message went to its window procedure
  quit,        // the thread's queue held a quit message (what was before it was dispatched)
};
// Dispatches every message waiting for the calling thread, stopping at a quit message.
DesktopMessages dispatch_desktop_messages();

// Whether a message waits in the calling thread's queue.
bool desktop_messages_waiting();

// Sleeps the calling thread (whose number is `thread`, platform/thread.h) until a desktop message arrives for it,
// wake_desktop_wait(thread) is called (also before the sleep began), or `timeout` passes.
void wait_desktop_messages(std::uint64_t thread, std::chrono::milliseconds timeout);
// Ends the sleep of the thread numbered `thread`, or the next one it begins.
void wake_desktop_wait(std::uint64_t thread);

// What `loop` does with a quit message from the desktop: `handler` on the loop's thread (App::run installs one that
// asks the application to exit without a code); without one the loop ends with 0. A null handler takes it away.
void set_desktop_quit_handler(const MainLoop& loop, std::function<void()> handler);

}  // namespace murmia::platform::detail
