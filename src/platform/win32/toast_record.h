// The notifications this process has shown, for the test desk.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/test_desk.h"

namespace murmia::platform::win32 {

// In order; a notification whose show failed is not listed.
std::vector<test_desk::Notification> notifications_shown();

// The shell's word on the balloon of the tray's icon (NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE),
// for the notification it shows; the tray icon's window procedure hands it on. Answers whether it was one.
bool tray_balloon_event(UINT event);

}  // namespace murmia::platform::win32
