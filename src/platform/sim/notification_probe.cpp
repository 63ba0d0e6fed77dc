// The notifications' test controls on the simulated desktop: its own record of the toasts.
#include "platform/testing/notification_probe.h"

#include <utility>

#include "platform/sim/toast_probe.h"

namespace murmia::platform::probes {

// Entries keep the order of the simulated toasts, one for one, so positions in the result match
// positions in that list.
std::vector<ShownNotification> Notifications::shown() {
  std::vector<ShownNotification> out;
  for (auto& toast : sim::Toasts::shown()) {
    // The braces fill the fields by position, so title, body and app id must stay in the order
    // ShownNotification declares them.
    out.push_back({std::move(toast.title), std::move(toast.body), std::move(toast.app_id)});
  }
  return out;
}

bool Notifications::wait_for(std::size_t n, int limit_ms) { return sim::Toasts::wait_for(n, limit_ms); }

void Notifications::fail_next_show(std::string text) { sim::Toasts::fail_next_show(std::move(text)); }

void Notifications::respond_next(ToastResponse response) { sim::Toasts::respond_next(std::move(response)); }

void Notifications::hold_next() { sim::Toasts::hold_next(); }

// The index is passed on without a range check here.
void Notifications::answer(std::size_t shown_index, ToastResponse response) {
  sim::Toasts::answer(shown_index, std::move(response));
}

bool Notifications::wait_for_waiting(std::size_t n, int limit_ms) {
  return sim::Toasts::wait_for_waiting(n, limit_ms);
}

void Notifications::reset() { sim::Toasts::reset(); }

}  // namespace murmia::platform::probes
