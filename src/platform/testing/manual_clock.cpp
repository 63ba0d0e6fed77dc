/*
 * Keeps a steady and a system time that move only through advance or set_system. Each sleeper or
 * waiter registers its deadline before blocking, so a test can wait for the threads to arrive and
 * then advance past their deadlines.
 */
#include "platform/testing/manual_clock.h"

#include <iterator>
#include <string>

namespace murmia::platform {

ManualClock::ManualClock(SystemTime system_start) : now_(Instant{} + std::chrono::hours(1)), system_(system_start) {}

Instant ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

SystemTime ManualClock::system_now() {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // The iterator removes exactly this thread's entry later; erasing by value would also drop other
  // sleepers with an equal deadline.
  const auto kept = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  deadlines_.erase(kept);
  --sleepers_;
}

// The caller holds its own lock, under which ready runs. The clock's mutex is taken only briefly
// inside it, and never while ready runs or now() is called.
bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                             const std::function<bool()>& ready) {
  std::multiset<Instant>::iterator kept;
  {
    std::lock_guard mine(mutex_);
    ++sleepers_;
    kept = deadlines_.insert(deadline);
    changed_.notify_all();
  }
  bool result = true;
  while (!ready()) {
    if (now() >= deadline) {
      // Asked once more, so a condition that holds by the deadline wins over the timeout.
      result = ready();
      break;
    }
    // `advance` cannot take the caller's lock to notify `cv`, so look again after a short real slice.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::lock_guard mine(mutex_);
  deadlines_.erase(kept);
  --sleepers_;
  return result;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  system_ += std::chrono::duration_cast<SystemTime::duration>(d);
  changed_.notify_all();
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(mutex_);
  system_ = t;
  changed_.notify_all();
}

void ManualClock::wait_for_sleepers(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, test_hang_guard(), [&] { return sleepers_ >= n; })) return;
  fail_hung_wait("ManualClock::wait_for_sleepers(" + std::to_string(n) + ") saw only " + std::to_string(sleepers_) +
                 " sleeper(s)");
}

void ManualClock::wait_for_sleepers_past_now(std::size_t n) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] {
    // A sleeper whose deadline has just passed stays registered until its thread runs. Counting
    // only deadlines strictly after now leaves it out until it sleeps again.
    return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end())) >= n;
  };
  if (changed_.wait_for(lock, test_hang_guard(), ready)) return;
  fail_hung_wait("ManualClock::wait_for_sleepers_past_now(" + std::to_string(n) + ") timed out");
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace murmia::platform
