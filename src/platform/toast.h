// Desktop notifications. Each toast shown is written to the log at INFO (target "murmia_lib::notify"). On Linux its
// response channel closes at once. On Windows a toast is a notification-area balloon (shown as a toast by Windows
// 10 and later), answered when it is clicked, times out or is hidden. Tests look at and script them on either system
// through platform/testing/notification_probe.h.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace murmia::platform {

inline constexpr std::string_view toast_app_id = "com.murmia.desktop";
// A toast is remembered only while it is open (shown and not yet answered to its waiter), and only what its answer
// needs. At most this many are open at once: a newer toast closes the oldest, whose waiter then hears a closed
// channel (and on Windows its balloon is taken down).
inline constexpr std::size_t max_open_toasts = 32;
// The test desk's list of shown toasts holds the latest ones only, each text cut to its first bytes.
inline constexpr std::size_t listed_toasts = 256;
inline constexpr std::size_t listed_toast_text_bytes = 1024;
// How many toasts are open now.
std::size_t open_toast_count();

struct ToastActivated {
  std::optional<std::string> argument;
};
struct ToastDismissed {
  enum class Reason { user_canceled, application_hidden, timed_out } reason;
};
struct ToastChannelClosed {};
using ToastResponse = std::variant<ToastActivated, ToastDismissed, ToastChannelClosed>;

class Toast {
 public:
  Toast(std::string title, std::string body) : title_(std::move(title)), body_(std::move(body)) {}
  // Hands the notification to the desktop; fails with the desktop's text.
  std::expected<void, std::string> show();
  // Blocks until the user or the desktop answers.
  ToastResponse wait_first_response();

  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }

 private:
  std::string title_;
  std::string body_;
  std::size_t shown_index_ = static_cast<std::size_t>(-1);  // this toast's id among the open ones; none before show
};

}  // namespace murmia::platform
