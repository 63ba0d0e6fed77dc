// The window-manager attributes the program's windows were given and the system accepted, as the test desk reads
// them back (the system has no call that reads every one of them).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace murmia::platform::win32 {

// Called after a DwmSetWindowAttribute the system accepted.
void note_window_attribute(Hwnd window, std::uint32_t attribute, std::uint32_t value);
// In the order they were given; none for a window that is gone.
std::vector<std::pair<std::uint32_t, std::uint32_t>> noted_window_attributes(Hwnd window);
// Called as the program's window goes away.
void forget_window_attributes(Hwnd window);

}  // namespace murmia::platform::win32
