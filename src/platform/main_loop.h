// The main thread's event loop: posted tasks and timers run here, in one order, on the thread that called run().
// Window, tray, hook and shortcut callbacks are delivered through it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace murmia::platform {

class MainLoop {
 public:
  using Task = std::move_only_function<void()>;
  using TimerId = std::uint64_t;

  // The process's loop.
  static MainLoop& instance();

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs `task` at once when called on the loop's thread, else queues it. Fails once the loop has ended.
  std::expected<void, std::string> run_on_main_thread(Task task);
  // Always queues, also from the loop's own thread.
  std::expected<void, std::string> post(Task task);

  // Runs `task` after `delay`, then every `period` when it is not zero. Timers run on the loop's thread.
  TimerId add_timer(Duration delay, Duration period, std::function<void()> task);
  void cancel_timer(TimerId id);

  // Runs the loop on the calling thread until quit(); answers the quit code. Tasks still queued at the end are
  // dropped unrun (a waiter on such a task sees its channel closed).
  int run();
  void quit(int code);
  bool is_loop_thread() const;
  bool has_ended() const;
  // The code of the first quit, once one was asked for.
  std::optional<int> quit_code() const;

  // For tests: runs queued tasks and due timers on the calling thread until `done` holds or the clock passes
  // `limit`; answers `done()`. Past the hang guard in real time the process aborts with a message.
  bool pump_until(const std::function<bool()>& done, Instant limit);
  // Runs whatever is queued or due now.
  void drain();

 private:
  struct Timer {
    Instant due;
    Duration period;
    std::function<void()> task;
  };

  // Queues `task` under `lock` and releases it, waking the loop for the first task of a batch.
  std::expected<void, std::string> queue_locked(std::unique_lock<std::mutex>& lock, Task task);
  // One step: runs one task or one due timer; false when there was nothing to do.
  bool run_one(std::unique_lock<std::mutex>& lock);
  std::optional<Instant> next_due_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  std::uint64_t loop_thread_ = 0;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> quit_code_;
};

// run_on_main_thread on the process's loop.
std::expected<void, std::string> run_on_main_thread(MainLoop::Task task);

}  // namespace murmia::platform
