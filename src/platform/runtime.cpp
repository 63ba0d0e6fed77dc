#include "platform/runtime.h"

#include <deque>
#include <map>

#include "platform/detail/running_threads.h"
#include "platform/thread.h"

namespace murmia::platform {

// ---- CancelSignal

struct CancelSignal::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> owner_gone{false};
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;

  bool ended() const { return cancelled.load() || owner_gone.load(); }
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

bool CancelSignal::end(bool cancelling) const {
  std::map<CallbackId, std::function<void()>> to_run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load()) return false;
    const bool already_gone = state_->owner_gone.load();
    if (!cancelling && already_gone) return false;
    (cancelling ? state_->cancelled : state_->owner_gone).store(true);
    // Callbacks ran once when the owner went; a later cancel only records itself.
    if (!already_gone) to_run.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : to_run) fn();
  return true;
}

void CancelSignal::cancel() const { (void)end(true); }

void CancelSignal::release_owner() const { (void)end(false); }

bool CancelSignal::is_cancelled() const { return state_->cancelled.load(); }

bool CancelSignal::is_owner_gone() const { return state_->owner_gone.load(); }

bool CancelSignal::wait_until(Instant deadline) const {
  std::unique_lock lock(state_->mutex);
  return sys_clock().wait_until(state_->cv, lock, deadline, [&] { return state_->ended(); });
}

CancelSignal::CallbackId CancelSignal::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended()) {
      const CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelSignal::remove_callback(CallbackId id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

CancelOwner::~CancelOwner() {
  if (signal_) signal_->release_owner();
}

CancelOwner& CancelOwner::operator=(CancelOwner&& other) noexcept {
  if (this != &other) {
    if (signal_) signal_->release_owner();
    signal_ = std::exchange(other.signal_, std::nullopt);
  }
  return *this;
}

// ---- pools

// A pool that grows: a job that finds no idle worker starts a new one, so tasks that block on each other (a
// dozen model requests waiting on the database, say) cannot starve the pool.
struct Runtime::Pool {
  explicit Pool(std::size_t max) : max_threads(max) {}

  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void(bool)>> queue;  // called with true when dropped unrun
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  std::size_t max_threads;
  bool stopping = false;
  std::vector<JoinHandle<void>> workers;  // joined when the runtime goes, so no worker outlives it
  std::size_t starting = 0;               // workers spawned whose handle is not in `workers` yet

  void post(std::function<void(bool)> job) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(job));
    // Idle workers that have not woken yet are already spoken for by earlier jobs in the queue.
    if (queue.size() > idle && threads < max_threads) {
      ++threads;
      ++starting;
      lock.unlock();
      auto started = platform::spawn(ThreadOptions{}, [this] { work(); });
      if (!started) {
        std::lock_guard again(mutex);
        --starting;
        idle_cv.notify_all();
        --threads;
        if (threads == 0) {
          // Nobody can run the queue: fail loudly rather than hang every waiter.
          panic("OS can't spawn worker thread: " + started.error().text);
        }
      } else {
        std::lock_guard again(mutex);
        workers.push_back(std::move(*started));
        --starting;
        idle_cv.notify_all();
      }
      return;
    }
    lock.unlock();
    cv.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      idle_cv.notify_all();
      detail::count_idle_worker(true);
      cv.wait(lock, [&] { return !queue.empty() || stopping; });
      detail::count_idle_worker(false);
      --idle;
      if (queue.empty() && stopping) break;
      auto job = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      job(false);
      job = nullptr;
      lock.lock();
      --running;
    }
    --threads;
    idle_cv.notify_all();
  }

  void drain() {
    std::unique_lock lock(mutex);
    idle_cv.wait(lock, [&] { return queue.empty() && running == 0; });
  }

  bool drain_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return idle_cv.wait_for(lock, limit, [&] { return queue.empty() && running == 0; });
  }

  std::deque<std::function<void(bool)>> stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    cv.notify_all();
    return std::move(queue);
  }
};

Runtime& Runtime::global() {
  // Never destroyed: detached tasks may still run while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime(std::size_t max_workers, std::size_t max_blocking)
    : workers_(std::make_unique<Pool>(max_workers)), blocking_(std::make_unique<Pool>(max_blocking)) {}

Runtime::~Runtime() {
  shutdown();
  // Wait for the workers to leave before the pools go away.
  for (Pool* pool : {workers_.get(), blocking_.get()}) {
    std::vector<JoinHandle<void>> workers;
    {
      std::unique_lock lock(pool->mutex);
      pool->idle_cv.wait(lock, [&] { return pool->threads == 0 && pool->starting == 0; });
      workers.swap(pool->workers);
    }
    for (auto& worker : workers) (void)worker.join();
  }
}

namespace {
void finish(detail::TaskState& state, std::optional<JoinError> error) {
  std::lock_guard lock(state.mutex);
  state.error = std::move(error);
  state.done = true;
  state.cv.notify_all();
}
}  // namespace

void Runtime::enqueue(bool blocking, std::shared_ptr<detail::TaskState> state, CancelSignal abort,
                      std::function<void()> run) {
  const std::uint64_t id = next_task_id_.fetch_add(1);
  // Whatever the task holds is let go before its join answers, run or not: a waiter that takes the next turn of
  // a one-at-a-time guard held by the task finds it free.
  auto job = [state, abort, id, run = std::move(run)](bool dropped) mutable {
    if (dropped) {
      run = nullptr;
      finish(*state, JoinError{JoinError::Kind::shutdown, "runtime is shutting down"});
      return;
    }
    if (abort.is_cancelled()) {
      run = nullptr;
      finish(*state, JoinError{JoinError::Kind::cancelled, "task " + std::to_string(id) + " was cancelled"});
      return;
    }
    std::optional<JoinError> error;
    try {
      run();
    } catch (const PanicUnwind& unwind) {
      error = JoinError{JoinError::Kind::panicked,
                        "task " + std::to_string(id) + " panicked with message \"" + unwind.info->message + "\""};
    } catch (const std::exception& e) {
      run_panic_hook(PanicInfo{e.what(), __FILE__, static_cast<std::uint32_t>(__LINE__), 0});
      error = JoinError{JoinError::Kind::panicked,
                        "task " + std::to_string(id) + " panicked with message \"" + e.what() + "\""};
    } catch (...) {
      run_panic_hook(PanicInfo{"unknown exception", __FILE__, static_cast<std::uint32_t>(__LINE__), 0});
      error = JoinError{JoinError::Kind::panicked, "task " + std::to_string(id) + " panicked"};
    }
    run = nullptr;
    finish(*state, std::move(error));
  };
  Pool& pool = blocking ? *blocking_ : *workers_;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) {
      finish(*state, JoinError{JoinError::Kind::shutdown, "runtime is shutting down"});
      return;
    }
  }
  pool.post(std::move(job));
}

bool Runtime::sleep_for(Duration d, const CancelSignal* cancel) {
  if (!cancel) {
    sys_clock().sleep_for(d);
    return true;
  }
  return !cancel->wait_for(d);
}

void Runtime::shutdown() {
  for (Pool* pool : {workers_.get(), blocking_.get()}) {
    for (auto& job : pool->stop()) job(true);
  }
}

void Runtime::drain() {
  workers_->drain();
  blocking_->drain();
}

bool Runtime::drain_for(std::chrono::milliseconds limit) {
  return workers_->drain_for(limit) && blocking_->drain_for(limit);
}

// ---- Interval

Interval::Interval(Duration period) : period_(period) {}

bool Interval::tick(const CancelSignal* cancel) {
  const Instant now = sys_clock().now();
  if (!next_) {
    next_ = Clock::saturating_add(now, period_);
    return !(cancel && cancel->is_cancelled());
  }
  const Instant due = *next_;
  next_ = Clock::saturating_add(due, period_);
  if (due <= now) return !(cancel && cancel->is_cancelled());
  if (cancel) return !cancel->wait_until(due);
  sys_clock().sleep_until(due);
  return true;
}

}  // namespace murmia::platform
