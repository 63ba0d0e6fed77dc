// A clock installed for as long as the scope lives (a manual clock unless the test names its own kind); the real
// clock comes back when it ends. The arguments are the clock's own: `ClockScope<> clock{start_time};`.
#pragma once

#include <memory>
#include <utility>

#include "platform/clock.h"
#include "platform/testing/manual_clock.h"

namespace murmia::testing {

template <class C = platform::ManualClock>
class ClockScope {
 public:
  template <class... Args>
  explicit ClockScope(Args&&... args) : clock_(std::make_shared<C>(std::forward<Args>(args)...)) {
    platform::install_clock(clock_);
  }
  ~ClockScope() { platform::install_clock(nullptr); }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

  C& operator*() const { return *clock_; }
  C* operator->() const { return clock_.get(); }

 private:
  std::shared_ptr<C> clock_;
};

}  // namespace murmia::testing
