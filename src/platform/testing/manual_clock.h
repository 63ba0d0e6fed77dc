// A clock that moves only when a test says so. Waits and sleeps on it return as soon as time passes their
// deadline, without the test sleeping.
#pragma once

#include <cstddef>
#include <set>
#include <string_view>

#include "platform/clock.h"

namespace murmia::platform {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime{std::chrono::seconds{1'767'225'600}});

  Instant now() override;
  SystemTime system_now() override;
  void sleep_until(Instant deadline) override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  const std::function<bool()>& ready) override;

  // Moves both clocks forward by `d` and wakes every sleeper and waiter.
  void advance(Duration d);
  void set_system(SystemTime t);
  // Blocks (in real time) until at least `n` threads sleep or wait on this clock; past the hang guard the process
  // aborts with a message.
  void wait_for_sleepers(std::size_t n);
  // The same for sleepers whose deadline lies past the clock's present time: each has looked at the clock since it
  // last moved past its deadline (a loop that sleeps again has seen the time it woke to).
  void wait_for_sleepers_past_now(std::size_t n);
  std::size_t sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_;
  SystemTime system_;
  std::size_t sleepers_ = 0;
  std::multiset<Instant> deadlines_;  // of the sleepers and waiters
};

}  // namespace murmia::platform
