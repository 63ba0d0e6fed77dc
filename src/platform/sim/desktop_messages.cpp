// The simulated desktop delivers its window messages as tasks of the window's loop: a loop thread has no queue of
// its own to serve.
#include "platform/detail/desktop_messages.h"

namespace murmia::platform::detail {

bool desktop_messages_pumped() { return false; }

DesktopMessages dispatch_desktop_messages() { return DesktopMessages::none; }

bool desktop_messages_waiting() { return false; }

void wait_desktop_messages(std::uint64_t, std::chrono::milliseconds) {}

void wake_desktop_wait(std::uint64_t) {}

}  // namespace murmia::platform::detail
