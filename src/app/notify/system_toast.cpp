/*
 * Gives each notification a thread of its own, which owns copies of the texts and an application
 * handle and blocks until the toast is answered. Only an activation leads back into the program,
 * as a task posted to the main thread, since the main window may be touched only there.
 */
#include "app/notify/system_toast.h"

#include <utility>
#include <variant>

#include "app/lifecycle/main_window.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/toast.h"

namespace murmia::notify {

Result<void> show_system_toast(const platform::AppHandle& app, std::string_view title, std::string_view body) {
  auto started =
      platform::spawn({}, [request = NotificationRequest{app, std::string(title), std::string(body)}]() mutable {
        run_system_toast(std::move(request));
      });
  if (!started) return std::unexpected(storage_failed(started.error().text));
  started->detach();
  return {};
}

void run_system_toast(NotificationRequest request) {
  // Just the texts are moved out; request.app must stay intact for the activation handled below.
  platform::Toast toast(std::move(request.title), std::move(request.body));
  if (auto shown = toast.show(); !shown) {
    log::warn("murmia_lib::notify", "system toast failed", {{"error", shown.error()}});
    return;
  }
  const platform::ToastResponse response = toast.wait_first_response();
  if (!std::holds_alternative<platform::ToastActivated>(response)) return;
  // The thread does not wait for the window work; a loop that has ended refuses it, and that is dropped.
  (void)request.app.run_on_main_thread([app = request.app] { lifecycle::show_main_window(app); });
}

}  // namespace murmia::notify
