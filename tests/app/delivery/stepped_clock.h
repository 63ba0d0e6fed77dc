// A clock that a test moves one event at a time, so what the code under test measures never depends on how the
// machine schedules threads. It knows which thread sleeps until when: a step moves time to the earliest deadline
// (or to the next alarm, which runs on the stepping thread) and wakes exactly the threads whose deadline came; the
// next step waits until each of them has gone back to sleep on the clock, ended, or been let go by the test.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/detail/thread_slot.h"

namespace murmia::delivery::testing {

class SteppedClock final : public platform::Clock, public std::enable_shared_from_this<SteppedClock> {
 public:
  using Instant = platform::Instant;

  platform::Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  platform::SystemTime system_now() override {
    std::lock_guard lock(mutex_);
    return system_;
  }

  void sleep_until(Instant deadline) override {
    std::unique_lock lock(mutex_);
    if (now_ >= deadline) return;
    auto me = enter_locked(deadline, nullptr);
    changed_.wait(lock, [&] { return now_ >= deadline; });
    sleepers_.erase(me);
  }

  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                  const std::function<bool()>& ready) override {
    std::list<Sleeper>::iterator me;
    {
      std::lock_guard mine(mutex_);
      me = enter_locked(deadline, &cv);
    }
    bool result = true;
    while (!ready()) {
      if (now() >= deadline) {
        result = ready();
        break;
      }
      // A step notifies `cv` without the caller's lock, so a notification can fall between the look at the time
      // and the wait: look again after a short real slice. The time itself still moves only by a step.
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    std::lock_guard mine(mutex_);
    sleepers_.erase(me);
    // Woken by its own condition, the thread runs on without a step having woken it.
    if (now_ < deadline) woken_.erase(std::this_thread::get_id());
    changed_.notify_all();
    return result;
  }

  // Runs `action` on the stepping thread once the clock reaches `when`, before any sleeper of that instant wakes.
  void at(Instant when, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    alarms_.push_back({when, std::move(action)});
    std::stable_sort(alarms_.begin(), alarms_.end(), [](const Alarm& a, const Alarm& b) { return a.when < b.when; });
    changed_.notify_all();
  }

  // While stepping is on, step() may move the clock; switching it off lets go of every thread still awake from a
  // step (the test knows the code under test has returned).
  void set_stepping(bool on) {
    std::lock_guard lock(mutex_);
    stepping_ = on;
    if (!on) woken_.clear();
    changed_.notify_all();
  }
  // The calling thread is done with the code under test: a step no longer waits for it to sleep again.
  void leave() { thread_ended(std::this_thread::get_id()); }
  // Ends every step() waiting now or later.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits (in real time) until stepping is on, no thread woken by a step is still awake and some thread sleeps
  // with a reachable deadline; then takes one step. Answers false once closed.
  bool step() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || (stepping_ && woken_.empty() && next_locked()); });
    if (closed_) return false;
    const Instant next = *next_locked();
    move_locked(next);
    if (!alarms_.empty() && alarms_.front().when <= next) {
      std::function<void()> action = std::move(alarms_.front().run);
      alarms_.erase(alarms_.begin());
      lock.unlock();
      action();
      lock.lock();
      changed_.notify_all();
      return true;
    }
    for (const Sleeper& s : sleepers_) {
      if (s.deadline <= now_) {
        woken_.insert(s.thread);
        if (s.cv) s.cv->notify_all();
      }
    }
    changed_.notify_all();
    return true;
  }

 private:
  struct Sleeper {
    std::thread::id thread;
    Instant deadline;
    std::condition_variable_any* cv;
  };
  struct Alarm {
    Instant when;
    std::function<void()> run;
  };
  // Tells the clock when a thread that slept on it ends, so a step never waits for a thread that is gone. It lives
  // in a thread slot, not a thread_local: its vector owns memory (platform/detail/thread_slot.h).
  struct ExitNotice {
    std::vector<std::weak_ptr<SteppedClock>> clocks;
    ~ExitNotice() {
      for (auto& weak : clocks) {
        if (auto clock = weak.lock()) clock->thread_ended(std::this_thread::get_id());
      }
    }
  };

  std::list<Sleeper>::iterator enter_locked(Instant deadline, std::condition_variable_any* cv) {
    static auto* slot = new platform::detail::ThreadSlot<ExitNotice>;
    ExitNotice& notice = slot->get();
    auto self = weak_from_this();
    const bool known = std::any_of(notice.clocks.begin(), notice.clocks.end(),
                                   [&](const auto& w) { return !w.owner_before(self) && !self.owner_before(w); });
    if (!known) notice.clocks.push_back(self);
    woken_.erase(std::this_thread::get_id());
    sleepers_.push_back({std::this_thread::get_id(), deadline, cv});
    changed_.notify_all();
    return std::prev(sleepers_.end());
  }

  void thread_ended(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    woken_.erase(thread);
    changed_.notify_all();
  }

  // The next instant a step moves to: the earliest sleeper deadline, or an alarm before it. A wait without a
  // deadline is never stepped to, and with no thread asleep the clock stays where it is.
  std::optional<Instant> next_locked() const {
    std::optional<Instant> next;
    for (const Sleeper& s : sleepers_) {
      if (s.deadline == Instant::max()) continue;
      if (!next || s.deadline < *next) next = s.deadline;
    }
    if (!next) return std::nullopt;
    if (!alarms_.empty() && alarms_.front().when < *next) next = alarms_.front().when;
    return std::max(*next, now_);
  }

  void move_locked(Instant to) {
    if (to <= now_) return;
    system_ += std::chrono::duration_cast<platform::SystemTime::duration>(to - now_);
    now_ = to;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_ = Instant{} + std::chrono::hours(1);
  platform::SystemTime system_{std::chrono::seconds{1'767'225'600}};
  std::list<Sleeper> sleepers_;
  std::set<std::thread::id> woken_;
  std::vector<Alarm> alarms_;
  bool stepping_ = false;
  bool closed_ = false;
};

}  // namespace murmia::delivery::testing
