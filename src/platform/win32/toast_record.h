// The notifications this process has shown, for the test desk.
#pragma once

#include <vector>

#include "platform/test_desk.h"

namespace murmia::platform::win32 {

// In order; a notification whose show failed is not listed.
std::vector<test_desk::Notification> notifications_shown();

}  // namespace murmia::platform::win32
