#include "platform/main_loop.h"

#include "platform/thread.h"

namespace murmia::platform {

MainLoop& MainLoop::instance() {
  static MainLoop* loop = new MainLoop();  // outlives detached threads that may still post
  return *loop;
}

std::expected<void, std::string> run_on_main_thread(MainLoop::Task task) {
  return MainLoop::instance().run_on_main_thread(std::move(task));
}

bool MainLoop::is_loop_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && loop_thread_ == current_thread_number();
}

bool MainLoop::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<int> MainLoop::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

std::expected<void, std::string> MainLoop::run_on_main_thread(Task task) {
  std::unique_lock lock(mutex_);
  if (running_ && loop_thread_ == current_thread_number()) {
    lock.unlock();
    task();
    return {};
  }
  return queue_locked(lock, std::move(task));
}

std::expected<void, std::string> MainLoop::post(Task task) {
  std::unique_lock lock(mutex_);
  return queue_locked(lock, std::move(task));
}

std::expected<void, std::string> MainLoop::queue_locked(std::unique_lock<std::mutex>& lock, Task task) {
  if (ended_) return std::unexpected(std::string("event loop closed"));
  // Only the first task of a batch wakes the loop: while tasks wait, the loop is awake or already woken, and it
  // runs every queued task before it sleeps again.
  const bool wake = tasks_.empty();
  tasks_.push_back(std::move(task));
  lock.unlock();
  if (wake) cv_.notify_all();
  return {};
}

MainLoop::TimerId MainLoop::add_timer(Duration delay, Duration period, std::function<void()> task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_timer_++;
    timers_.emplace(id, Timer{Clock::saturating_add(sys_clock().now(), delay), period, std::move(task)});
  }
  cv_.notify_all();
  return id;
}

void MainLoop::cancel_timer(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

std::optional<Instant> MainLoop::next_due_locked() const {
  std::optional<Instant> due;
  for (const auto& [id, timer] : timers_) {
    if (!due || timer.due < *due) due = timer.due;
  }
  return due;
}

bool MainLoop::run_one(std::unique_lock<std::mutex>& lock) {
  if (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    return true;
  }
  const Instant now = sys_clock().now();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.due > now) continue;
    const TimerId id = it->first;
    std::function<void()> fn = it->second.task;
    if (it->second.period.count() > 0) {
      it->second.due = Clock::saturating_add(it->second.due, it->second.period);
    } else {
      timers_.erase(it);
    }
    lock.unlock();
    fn();
    lock.lock();
    (void)id;
    return true;
  }
  return false;
}

int MainLoop::run() {
  std::unique_lock lock(mutex_);
  loop_thread_ = current_thread_number();
  running_ = true;
  while (!quit_code_) {
    if (run_one(lock)) continue;
    const auto due = next_due_locked();
    sys_clock().wait_until(cv_, lock, due.value_or(Instant::max()), [&] {
      return !tasks_.empty() || quit_code_.has_value() || (next_due_locked() && *next_due_locked() != due) ||
             (due && sys_clock().now() >= *due);
    });
  }
  running_ = false;
  ended_ = true;
  std::deque<Task> dropped = std::move(tasks_);
  timers_.clear();
  lock.unlock();
  dropped.clear();
  return *quit_code_;
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
  }
  cv_.notify_all();
}

bool MainLoop::pump_until(const std::function<bool()>& done, Instant limit) {
  // `limit` is read on the installed clock, which in a test may be a manual one nobody moves any more.
  const auto real_limit = std::chrono::steady_clock::now() + test_hang_guard();
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (run_one(lock)) continue;
    if (sys_clock().now() >= limit) break;
    if (std::chrono::steady_clock::now() >= real_limit) {
      lock.unlock();
      fail_hung_wait("MainLoop::pump_until: the condition never held and the clock never reached the limit");
    }
    // `done` may turn true without any posted work, so look again after a short real slice.
    cv_.wait_for(lock, std::chrono::milliseconds(2));
  }
  lock.unlock();
  return done();
}

void MainLoop::drain() {
  std::unique_lock lock(mutex_);
  while (run_one(lock)) {
  }
}

}  // namespace murmia::platform
