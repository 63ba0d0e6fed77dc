// A clock that moves only when a test says so. Waits and sleeps on it return as soon as time passes their
// deadline, without the test sleeping.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/clock.h"

namespace murmia::platform {

// How long, in real time, a test helper waits for something only other threads can bring about (sleepers on the
// manual clock, a condition pumped on a main loop the manual clock drives) before it gives up. Generous: it only
// trips on a hang, and then the process aborts with a message naming the wait, so a hung test fails loudly instead
// of running into the suite's time-out.
inline constexpr Duration default_test_hang_guard = std::chrono::seconds(60);
Duration test_hang_guard();
// For the tests of the guard itself.
void set_test_hang_guard(Duration guard);
// Prints "hang guard: <what> (still waiting after <n> s of real time)" and aborts.
[[noreturn]] void fail_hung_wait(std::string_view what);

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
  std::size_t sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_;
  SystemTime system_;
  std::size_t sleepers_ = 0;
};

}  // namespace murmia::platform
