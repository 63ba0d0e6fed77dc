// The notifications this process has shown, for the test desk.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/test_desk.h"
#include "platform/toast.h"

namespace murmia::platform::win32 {

// In order; a notification whose show failed is not listed.
std::vector<test_desk::Notification> notifications_shown();

// The shell's word on the balloon of the tray's icon (NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE),
// for the notification it shows; the tray icon's window procedure hands it on. Answers whether it was one.
bool tray_balloon_event(UINT event);

// A notifier a test puts in place of the notification area (platform/testing/notification_probe.h): while one is
// installed, a toast is shown, listed and answered by it alone, and the shell never sees it.
class ScriptedNotifier {
 public:
  virtual ~ScriptedNotifier() = default;
  // Answers the toast's id, or the failure's text.
  virtual std::expected<std::uint64_t, std::string> show(const std::string& title, const std::string& body) = 0;
  virtual ToastResponse wait_first_response(std::uint64_t id) = 0;
  virtual std::size_t open_count() = 0;
  virtual std::vector<test_desk::Notification> shown() = 0;
};
// Installed for good: a notifier that lives as long as the process.
void install_scripted_notifier(ScriptedNotifier* notifier);

}  // namespace murmia::platform::win32
