/*
 * Hands both texts to a detached thread that shows the toast and ends at its first response, so
 * the caller learns only of a thread that did not start.
 */
#include "app/lifecycle/system_toast.h"

#include "platform/log.h"
#include "platform/thread.h"
#include "platform/toast.h"

namespace murmia::lifecycle {

Result<void> show_system_toast(const platform::AppHandle&, std::string title, std::string body) {
  auto started = platform::spawn({}, [title = std::move(title), body = std::move(body)]() mutable {
    platform::Toast toast(std::move(title), std::move(body));
    if (auto shown = toast.show(); !shown) {
      log::warn("murmia_lib::notify", "system toast failed", {{"error", shown.error()}});
      return;
    }
    // The toast is local to this thread, so the wait also keeps the object alive meanwhile.
    toast.wait_first_response();
  });
  if (!started) return std::unexpected(storage_failed(started.error().text));
  started->detach();
  return {};
}

}  // namespace murmia::lifecycle
