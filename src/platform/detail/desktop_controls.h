// What each backend's desktop answers the tests' window controls (platform/testing/window_probe.h). The program
// never calls it.
#pragma once

#include <cstddef>

#include "platform/desktop.h"

namespace murmia::platform::detail {

// How many subclass procedures the program installed on the window (set_window_subclass) and has not removed.
std::size_t subclass_count(Hwnd window);

}  // namespace murmia::platform::detail
