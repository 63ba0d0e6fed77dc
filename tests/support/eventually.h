// Waiting in a test for work that another thread finishes, without a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/testing/hang_guard.h"

namespace murmia::testing {

// Whether `done` comes to hold; it is asked every millisecond. Only a hung wait answers false, after the
// probes' hang guard of real time (minutes), however slowly the machine runs meanwhile.
inline bool eventually(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace murmia::testing
