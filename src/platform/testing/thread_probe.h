// Test controls of the thread wrapper. The program never includes this.
#pragma once

namespace murmia::platform::sim {

// The next spawn fails with `errno_value`, once.
void fail_next_spawn(int errno_value);

}  // namespace murmia::platform::sim
