// The scripted notifications (platform/testing/notification_probe.cpp), which both backends link: the simulated
// desktop's toasts are them; the Windows toasts take them in place of the notification area once a test has called
// a control of platform/testing/notification_probe.h, which the program never does. They keep the latest shown,
// the scripts of the next shows and the open toasts, each answered at once (a closed channel without a script), by
// its script, or when the test answers a held one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_desk.h"
#include "platform/toast.h"

namespace murmia::platform::detail {

// Whether a test has called a control of the notifications (platform/testing/notification_probe.h).
bool scripted_toasts_installed();
// Shows a toast: its id among the open ones, or the scripted failure's text.
std::expected<std::uint64_t, std::string> show_scripted_toast(std::string_view title, std::string_view body);
// Blocks while the toast is held; its scripted answer, or a closed channel.
ToastResponse wait_scripted_toast(std::uint64_t id);
std::size_t open_scripted_toasts();
// The latest shown, in order (a failed show is not listed).
std::vector<test_desk::Notification> scripted_toasts_shown();

}  // namespace murmia::platform::detail
