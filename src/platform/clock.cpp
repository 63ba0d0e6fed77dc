#include "platform/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/manual_clock.h"

namespace murmia::platform {
namespace {

std::mutex clock_mutex;
std::vector<std::shared_ptr<Clock>> kept_clocks;
std::atomic<Clock*> current_clock{nullptr};

Clock& real_clock() {
  static RealClock clock;
  return clock;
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
  if (clock) kept_clocks.push_back(std::move(clock));
}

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
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
}

bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                             const std::function<bool()>& ready) {
  {
    std::lock_guard mine(mutex_);
    ++sleepers_;
    changed_.notify_all();
  }
  bool result = true;
  while (!ready()) {
    if (now() >= deadline) {
      result = ready();
      break;
    }
    // `advance` cannot take the caller's lock to notify `cv`, so look again after a short real slice.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::lock_guard mine(mutex_);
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
  changed_.wait(lock, [&] { return sleepers_ >= n; });
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace murmia::platform
