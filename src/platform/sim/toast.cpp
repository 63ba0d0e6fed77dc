// The simulated desktop's toasts are the scripted notifications of the tests' controls
// (platform/detail/scripted_toasts.h): without a script a toast's channel closes at once.
#include "platform/toast.h"

#include "platform/detail/scripted_toasts.h"
#include "platform/log.h"

namespace murmia::platform {

std::expected<void, std::string> Toast::show() {
  auto id = detail::show_scripted_toast(title_, body_);
  if (!id) return std::unexpected(std::move(id.error()));
  shown_index_ = static_cast<std::size_t>(*id);
  log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
  return {};
}

ToastResponse Toast::wait_first_response() {
  if (shown_index_ == static_cast<std::size_t>(-1)) return ToastChannelClosed{};
  return detail::wait_scripted_toast(shown_index_);
}

std::size_t open_toast_count() { return detail::open_scripted_toasts(); }

}  // namespace murmia::platform
