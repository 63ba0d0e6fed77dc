#include "platform/main_loop.h"

#include <algorithm>
#include <unordered_map>

#include "platform/detail/desktop_messages.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

struct DesktopQuitHandlers {
  std::mutex mutex;
  std::unordered_map<const MainLoop*, std::shared_ptr<std::function<void()>>> by_loop;
};

DesktopQuitHandlers& desktop_quit_handlers() {
  static DesktopQuitHandlers* handlers = new DesktopQuitHandlers();
  return *handlers;
}

std::shared_ptr<std::function<void()>> desktop_quit_handler(const MainLoop* loop) {
  DesktopQuitHandlers& handlers = desktop_quit_handlers();
  std::lock_guard lock(handlers.mutex);
  auto it = handlers.by_loop.find(loop);
  return it == handlers.by_loop.end() ? nullptr : it->second;
}

bool on_real_clock() { return dynamic_cast<RealClock*>(&sys_clock()) != nullptr; }

// How long a loop that also serves desktop messages may sleep on the real clock before `due`.
std::chrono::milliseconds desktop_wait_timeout(std::optional<Instant> due) {
  if (!due) return std::chrono::milliseconds::max();
  const Instant now = sys_clock().now();
  if (*due <= now) return std::chrono::milliseconds(0);
  const auto left = *due - now;
  if (left >= std::chrono::hours(24 * 40)) return std::chrono::milliseconds::max();
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// Dispatches the calling thread's desktop messages. The desktop's own quit goes to the application, which decides
// as for any exit request without a code; a bare loop ends with 0.
detail::DesktopMessages serve_desktop_messages(MainLoop& loop) {
  const auto seen = detail::dispatch_desktop_messages();
  if (seen == detail::DesktopMessages::quit) {
    if (auto handler = desktop_quit_handler(&loop)) {
      (*handler)();
    } else {
      loop.quit(0);
    }
  }
  return seen;
}

}  // namespace

namespace detail {
void set_desktop_quit_handler(const MainLoop& loop, std::function<void()> handler) {
  DesktopQuitHandlers& handlers = desktop_quit_handlers();
  std::lock_guard lock(handlers.mutex);
  if (handler) {
    handlers.by_loop[&loop] = std::make_shared<std::function<void()>>(std::move(handler));
  } else {
    handlers.by_loop.erase(&loop);
  }
}
}  // namespace detail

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
  const bool running = running_;
  const std::uint64_t thread = loop_thread_;
  lock.unlock();
  if (wake) {
    cv_.notify_all();
    if (running) detail::wake_desktop_wait(thread);
  }
  return {};
}

MainLoop::TimerId MainLoop::add_timer(Duration delay, Duration period, std::function<void()> task) {
  TimerId id;
  bool running;
  std::uint64_t thread;
  {
    std::lock_guard lock(mutex_);
    id = next_timer_++;
    timers_.emplace(id, Timer{Clock::saturating_add(sys_clock().now(), delay), period, std::move(task)});
    running = running_;
    thread = loop_thread_;
  }
  cv_.notify_all();
  if (running) detail::wake_desktop_wait(thread);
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
  const bool pumped = detail::desktop_messages_pumped();
  while (!quit_code_) {
    if (pumped) {
      lock.unlock();
      const bool desktop_quit = serve_desktop_messages(*this) == detail::DesktopMessages::quit;
      lock.lock();
      if (desktop_quit) continue;
    }
    if (run_one(lock)) continue;
    const auto due = next_due_locked();
    if (pumped && on_real_clock()) {
      // Tasks, timers and the thread's window messages all wake this one wait; nothing polls while idle.
      const auto timeout = desktop_wait_timeout(due);
      const std::uint64_t thread = loop_thread_;
      lock.unlock();
      detail::wait_desktop_messages(thread, timeout);
      lock.lock();
      continue;
    }
    // A clock a test moves by hand looks at its condition again in short real slices, and so sees a desktop
    // message as it comes.
    sys_clock().wait_until(cv_, lock, due.value_or(Instant::max()), [&] {
      return !tasks_.empty() || quit_code_.has_value() || (next_due_locked() && *next_due_locked() != due) ||
             (due && sys_clock().now() >= *due) || (pumped && detail::desktop_messages_waiting());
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
  bool running;
  std::uint64_t thread;
  {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
    running = running_;
    thread = loop_thread_;
  }
  cv_.notify_all();
  if (running) detail::wake_desktop_wait(thread);
}


bool MainLoop::pump_until(const std::function<bool()>& done, Instant limit) {
  // `limit` is read on the installed clock, which in a test may be a manual one nobody moves any more.
  const auto real_limit = std::chrono::steady_clock::now() + test_hang_guard();
  const bool pumped = detail::desktop_messages_pumped();
  const std::uint64_t thread = current_thread_number();
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (done()) return true;
    if (pumped && serve_desktop_messages(*this) == detail::DesktopMessages::quit) {
      lock.lock();
      continue;
    }
    lock.lock();
    if (run_one(lock)) continue;
    if (sys_clock().now() >= limit) break;
    if (std::chrono::steady_clock::now() >= real_limit) {
      lock.unlock();
      fail_hung_wait("MainLoop::pump_until: the condition never held and the clock never reached the limit");
    }
    // `done` may turn true without any posted work, so look again after a short real slice.
    if (pumped) {
      lock.unlock();
      detail::wait_desktop_messages(thread, std::chrono::milliseconds(2));
      lock.lock();
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  lock.unlock();
  return done();
}

void MainLoop::drain() {
  const bool pumped = detail::desktop_messages_pumped();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pumped) {
      lock.unlock();
      const auto seen = serve_desktop_messages(*this);
      lock.lock();
      if (seen != detail::DesktopMessages::none) continue;
    }
    if (!run_one(lock)) break;
  }
}

}  // namespace murmia::platform
