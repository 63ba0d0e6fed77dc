// The desktop notifications as a test scripts them, on every backend: the simulated one answers from its own
// record; the Windows one takes a scripted notifier in place of the notification area from the first call of
// reset() on, so no balloon is shown and no answer waits on the shell. The program never includes this.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/testing/hang_guard.h"
#include "platform/toast.h"

namespace murmia::platform::probes {

struct ShownNotification {
  std::string title;
  std::string body;
  std::string app_id;
};

class Notifications {
 public:
  // The notifications shown since the last reset, in order (a failed show is not listed).
  static std::vector<ShownNotification> shown();
  // Blocks (real time, bounded by `limit_ms`, the hang guard unless the test asks for less) until at least `n`
  // notifications were shown or failed since the last reset; answers whether they were.
  static bool wait_for(std::size_t n, int limit_ms = static_cast<int>(hang_guard.count()));
  // The next show fails with `text`.
  static void fail_next_show(std::string text);
  // The next notification shown answers `response` (without a script its channel closes at once).
  static void respond_next(ToastResponse response);
  // The next notification shown waits until answer() gives its response.
  static void hold_next();
  // Answers the held notification with index `shown_index` (its place in shown()).
  static void answer(std::size_t shown_index, ToastResponse response);
  // Blocks (real time, bounded) until `n` notifications are waiting for their answer at once.
  static bool wait_for_waiting(std::size_t n, int limit_ms = static_cast<int>(hang_guard.count()));
  // Answers every notification still waiting with a closed channel and forgets every notification and script.
  static void reset();
};

}  // namespace murmia::platform::probes
