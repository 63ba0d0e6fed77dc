// Test controls of the desktop notifications. The program never includes this.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
  // Blocks (real time, bounded by `limit_ms`) until at least `n` toasts were shown or failed; answers whether
  // they were.
  static bool wait_for(std::size_t n, int limit_ms = 5000);
  // The next show fails with `text`.
  static void fail_next_show(std::string text);
  static void reset();
};

}  // namespace murmia::platform::sim
