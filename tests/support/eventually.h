// Waiting in a test for work that another thread finishes, without a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace murmia::testing {

// Whether `done` holds within about five seconds; it is asked every millisecond.
inline bool eventually(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace murmia::testing
