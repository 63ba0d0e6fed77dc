// Test controls of the desktop notifications. The program never includes this.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/testing/hang_guard.h"
#include "platform/toast.h"

namespace murmia::platform::sim {

struct ShownToast {
  std::string title;
  std::string body;
  std::string app_id;
};

class Toasts {
 public:
  // The toasts shown so far, in order (a failed show is not listed).
  static std::vector<ShownToast> shown();
  // Blocks (real time, bounded by `limit_ms`, the hang guard unless the test asks for less) until at least `n` toasts
  // were shown or failed; answers whether they were.
  static bool wait_for(std::size_t n, int limit_ms = static_cast<int>(probes::hang_guard.count()));
  // The next show fails with `text`.
  static void fail_next_show(std::string text);
  // The next toast shown answers `response` (without a script a toast's channel closes at once).
  static void respond_next(ToastResponse response);
  // The next toast shown waits until answer() gives its response.
  static void hold_next();
  // Answers the held toast with index `shown_index` (its place in shown()).
  static void answer(std::size_t shown_index, ToastResponse response);
  // Blocks (real time, bounded) until `n` toasts are waiting for their answer at once.
  static bool wait_for_waiting(std::size_t n, int limit_ms = static_cast<int>(probes::hang_guard.count()));
  // Answers every toast still waiting with a closed channel and forgets every toast and script.
  static void reset();
};

}  // namespace murmia::platform::sim
