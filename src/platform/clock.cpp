#include "platform/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace murmia::platform {
namespace {

std::mutex clock_mutex;
// Never destroyed, like the clocks they keep: a detached thread may still read the clock while the process ends.
std::vector<std::shared_ptr<Clock>>& kept_clocks() {
  static auto* kept = new std::vector<std::shared_ptr<Clock>>;
  return *kept;
}
std::atomic<Clock*> current_clock{nullptr};
std::atomic<Duration::rep> hang_guard_ticks{default_test_hang_guard.count()};

Clock& real_clock() {
  static auto* clock = new RealClock;
  return *clock;
}

}  // namespace

Instant Clock::saturating_add(Instant at, Duration d) {
  if (d.count() > 0 && at.time_since_epoch().count() > Instant::max().time_since_epoch().count() - d.count()) {
    return Instant::max();
  }
  return at + d;
}

void RealClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

bool RealClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                           const std::function<bool()>& ready) {
  while (!ready()) {
    // Very far deadlines overflow inside the library's conversion; wait in bounded slices instead.
    const Instant now = std::chrono::steady_clock::now();
    if (now >= deadline) return ready();
    const Instant slice = Clock::saturating_add(now, std::chrono::hours(24));
    cv.wait_until(lock, std::min(deadline, slice));
  }
  return true;
}

Clock& sys_clock() {
  Clock* clock = current_clock.load(std::memory_order_acquire);
  return clock ? *clock : real_clock();
}

void install_clock(std::shared_ptr<Clock> clock) {
  // Clocks are kept until the process ends, so a reference taken from sys_clock() never dangles.
  std::lock_guard lock(clock_mutex);
  current_clock.store(clock.get(), std::memory_order_release);
  if (clock) kept_clocks().push_back(std::move(clock));
}

Duration test_hang_guard() { return Duration(hang_guard_ticks.load()); }

void set_test_hang_guard(Duration guard) { hang_guard_ticks.store(guard.count()); }

void fail_hung_wait(std::string_view what) {
  const double seconds = std::chrono::duration<double>(test_hang_guard()).count();
  const std::string text = "hang guard: " + std::string(what) + " (still waiting after " + std::to_string(seconds) +
                           " s of real time)\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace murmia::platform
