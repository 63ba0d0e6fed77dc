// The async runtime: a worker pool for long commands, pipeline tasks and provider requests, a separate blocking
// pool for DSP and file work, cancel signals that waits can select on, intervals and watched values. Every wait
// reads time through the installed clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/panic.h"

namespace murmia::platform {

// A one-way "stop now" flag shared by copies. Cancelling runs the registered callbacks once (used to wake a
// network request in flight) and wakes every wait. A flag held by a `CancelOwner` also ends in "owner gone" when
// that owner is dropped without cancelling: no cancel can come any more, so every wait ends as a cancel would.
class CancelSignal {
 public:
  CancelSignal();

  void cancel() const;
  bool is_cancelled() const;
  // The owner was dropped without cancelling.
  bool is_owner_gone() const;
  // Waits until cancelled, the owner gone or `deadline`; answers true when cancelled or the owner is gone.
  bool wait_until(Instant deadline) const;
  bool wait_for(Duration d) const { return wait_until(Clock::saturating_add(sys_clock().now(), d)); }

  using CallbackId = std::uint64_t;
  // Runs `fn` on cancel or when the owner goes, or at once on this thread when either happened already.
  // Callbacks must not block.
  CallbackId on_cancel(std::function<void()> fn) const;
  void remove_callback(CallbackId id) const;

 private:
  friend class CancelOwner;
  // Sets "owner gone" unless cancelled already; wakes the waits and runs the callbacks.
  void release_owner() const;
  // Takes the callbacks out and sets `flag` unless either end state was reached already.
  bool end(bool cancelling) const;

  struct State;
  std::shared_ptr<State> state_;
};

// The owner of an operation's cancel flag, kept where the operation's canceller finds it (a slot of the context).
// The operation's waiters hold copies of `signal()`; dropping the owner without cancelling ends their waits.
class CancelOwner {
 public:
  CancelOwner() = default;
  explicit CancelOwner(CancelSignal signal) : signal_(std::move(signal)) {}
  ~CancelOwner();
  CancelOwner(CancelOwner&& other) noexcept : signal_(std::exchange(other.signal_, std::nullopt)) {}
  CancelOwner& operator=(CancelOwner&& other) noexcept;
  CancelOwner(const CancelOwner&) = delete;
  CancelOwner& operator=(const CancelOwner&) = delete;

  // A copy for a waiter; a moved-from owner hands out a fresh flag nobody owns.
  CancelSignal signal() const { return signal_.value_or(CancelSignal{}); }
  void cancel() const {
    if (signal_) signal_->cancel();
  }
  bool is_cancelled() const { return signal_ && signal_->is_cancelled(); }

 private:
  std::optional<CancelSignal> signal_{std::in_place};
};

struct JoinError {
  enum class Kind { panicked, cancelled, shutdown };
  Kind kind = Kind::panicked;
  std::string text;  // for example "task 7 panicked with message \"boom\""
};

namespace detail {
struct TaskState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<JoinError> error;
};
}  // namespace detail

template <class R>
class TaskHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  TaskHandle(std::shared_ptr<detail::TaskState> state, std::shared_ptr<std::optional<Value>> value, CancelSignal abort)
      : state_(std::move(state)), value_(std::move(value)), abort_(std::move(abort)) {}

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  std::expected<Value, JoinError> join() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    if (state_->error) return std::unexpected(*state_->error);
    return std::move(**value_);
  }
  // Asks the task to stop: its signal is cancelled; a task that has not started yet never runs.
  void abort() const { abort_.cancel(); }
  const CancelSignal& abort_signal() const { return abort_; }

 private:
  std::shared_ptr<detail::TaskState> state_;
  std::shared_ptr<std::optional<Value>> value_;
  CancelSignal abort_;
};

class Runtime {
 public:
  // The process's runtime, created on first use.
  static Runtime& global();

  explicit Runtime(std::size_t max_workers = 256, std::size_t max_blocking = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `body` on the worker pool. A body may take a `const CancelSignal&` (its abort signal).
  template <class F>
  auto spawn(F body) {
    return submit(false, std::move(body));
  }
  // Runs `body` on the blocking pool.
  template <class F>
  auto spawn_blocking(F body) {
    return submit(true, std::move(body));
  }

  // Sleeps on the installed clock; answers false when `cancel` fired first.
  static bool sleep_for(Duration d, const CancelSignal* cancel = nullptr);

  // Stops taking work; queued tasks end with a shutdown error and joins answer at once.
  void shutdown();
  // Waits until both pools are idle and their queues empty.
  void drain();
  // The same, waiting at most `limit` of real time for each pool; answers whether both are idle. For a caller
  // whose tasks may sleep on a clock it moves itself, between its waits.
  bool drain_for(std::chrono::milliseconds limit);

 private:
  struct Pool;

  template <class F>
  auto submit(bool blocking, F body) {
    using R = std::conditional_t<std::is_invocable_v<F&, const CancelSignal&>,
                                 std::invoke_result<F&, const CancelSignal&>, std::invoke_result<F&>>::type;
    using Handle = TaskHandle<R>;
    auto state = std::make_shared<detail::TaskState>();
    auto value = std::make_shared<std::optional<typename Handle::Value>>();
    CancelSignal abort;
    auto run = [value, abort, body = std::move(body)]() mutable {
      if constexpr (std::is_invocable_v<F&, const CancelSignal&>) {
        if constexpr (std::is_void_v<R>) {
          body(std::as_const(abort));
          value->emplace();
        } else {
          value->emplace(body(std::as_const(abort)));
        }
      } else if constexpr (std::is_void_v<R>) {
        body();
        value->emplace();
      } else {
        value->emplace(body());
      }
    };
    enqueue(blocking, state, abort, std::move(run));
    return Handle(std::move(state), std::move(value), std::move(abort));
  }

  void enqueue(bool blocking, std::shared_ptr<detail::TaskState> state, CancelSignal abort, std::function<void()> run);

  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
  std::atomic<std::uint64_t> next_task_id_{1};
};

// Ticks every `period`: the first tick at once, then at start + k * period; missed ticks fire back to back.
class Interval {
 public:
  explicit Interval(Duration period);
  // Waits for the next tick; answers false when `cancel` fired first.
  bool tick(const CancelSignal* cancel = nullptr);

 private:
  Duration period_;
  std::optional<Instant> next_;
};

// A value plus a version. Receivers see the latest value and wake on each change and when the sender is gone.
template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    std::condition_variable_any cv;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };

 public:
  enum class WaitResult { changed, closed, timed_out };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)), seen_(s_->version) {}
    // The current value; marks it seen.
    T read() {
      std::lock_guard lock(s_->mutex);
      seen_ = s_->version;
      return s_->value;
    }
    bool has_changed() {
      std::lock_guard lock(s_->mutex);
      return s_->version != seen_;
    }
    WaitResult wait_changed(Instant deadline) {
      std::unique_lock lock(s_->mutex);
      const bool ready =
          sys_clock().wait_until(s_->cv, lock, deadline, [&] { return s_->version != seen_ || s_->closed; });
      if (s_->version != seen_) return WaitResult::changed;
      return ready ? WaitResult::closed : WaitResult::timed_out;
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t seen_;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        s_->closed = true;
      }
      s_->cv.notify_all();
    }
    void send(T value) {
      {
        std::lock_guard lock(s_->mutex);
        s_->value = std::move(value);
        ++s_->version;
      }
      s_->cv.notify_all();
    }
    Receiver subscribe() const { return Receiver(s_); }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto s = std::make_shared<State>();
    s->value = std::move(initial);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace murmia::platform
