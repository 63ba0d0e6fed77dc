// What a test scripted of the pointer queries and the windows' scale (platform/testing/pointer_probe.h), which the
// backend's queries answer before they ask the system. Nothing is scripted outside the tests: a query then only
// looks at a flag.
#pragma once

#include <optional>
#include <string_view>

#include "platform/desktop.h"

namespace murmia::platform::win32 {

// Whether the named query ("GetCursorPos", "ScreenToClient", "GetRect") is scripted to fail.
bool pointer_query_fails(std::string_view query);
// The scale scripted for the window, if any.
std::optional<double> scripted_scale_factor(Hwnd window);

}  // namespace murmia::platform::win32
