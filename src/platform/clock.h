// Every limit of the program is read through this clock, so tests can drive time by hand. libcurl and SQLite
// keep real time of their own.
#pragma once

#include <chrono>
#include <string_view>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

namespace murmia::platform {

using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual SystemTime system_now() = 0;
  virtual void sleep_until(Instant deadline) = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `ready` holds or `deadline` passes; answers `ready()`.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                          const std::function<bool()>& ready) = 0;

  void sleep_for(Duration d) { sleep_until(saturating_add(now(), d)); }
  // now + d, held at the largest representable instant instead of overflowing.
  static Instant saturating_add(Instant at, Duration d);
};

// The real clocks: steady_clock and the system's real-time clock.
class RealClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  const std::function<bool()>& ready) override;
};

// The clock installed for this process (the real one unless a test installed another).
Clock& sys_clock();
// Installs `clock` for the whole process; a null pointer puts the real clock back.
void install_clock(std::shared_ptr<Clock> clock);

// Local calendar time under the process time zone (TZ).
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utc_offset_seconds = 0;
};
LocalDateTime to_local(SystemTime t);
// The instant of a local wall time; in a gap or an overlap the system's mktime rules decide.
SystemTime from_local(const LocalDateTime& local);

// The tests' one hang guard: how long, in real time, a test helper waits for something only other threads can
// bring about (sleepers on the manual clock, a condition pumped on a main loop the manual clock drives, an answer a
// probe waits for) before it calls the wait hung. It is no measure of speed: minutes, enough for a machine that
// runs the whole suite on two loaded cores. When it trips the process aborts with a message naming the wait, so a
// hung test fails loudly instead of running into the suite's time-out.
inline constexpr Duration default_test_hang_guard = std::chrono::minutes(3);
Duration test_hang_guard();
// For the tests of the guard itself.
void set_test_hang_guard(Duration guard);
// Prints "hang guard: <what> (still waiting after <n> s of real time)" and aborts.
[[noreturn]] void fail_hung_wait(std::string_view what);

}  // namespace murmia::platform
