// Locks and one-shot channels.
//   Mutex        never poisons; try_lock by the thread that holds it answers false instead of deadlocking.
//   PoisonMutex  a guard dropped while a panic unwinds marks the lock poisoned; try_lock tells busy from poisoned.
//   oneshot<T>() a single value with a deadline: value, closed (sender gone without sending) or timed out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/clock.h"
#include "platform/thread.h"

namespace murmia::platform {

class Mutex {
 public:
  void lock() {
    inner_.lock();
    owner_.store(current_thread_number(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (owner_.load(std::memory_order_relaxed) == current_thread_number()) return false;
    if (!inner_.try_lock()) return false;
    owner_.store(current_thread_number(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(0, std::memory_order_relaxed);
    inner_.unlock();
  }
  bool held_by_current_thread() const { return owner_.load(std::memory_order_relaxed) == current_thread_number(); }

 private:
  std::mutex inner_;
  std::atomic<std::uint64_t> owner_{0};
};

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      // Dropped by an unwinding panic (or any exception): whatever the holder was doing is half done.
      if (std::uncaught_exceptions() > exceptions_at_lock_) m_->poisoned_.store(true);
      m_->mutex_.unlock();
    }

   private:
    PoisonMutex* m_;
    int exceptions_at_lock_;
  };

  enum class TryError { busy, poisoned };

  // Waits for the lock whether or not it is poisoned; `was_poisoned` tells which.
  Guard lock(bool* was_poisoned = nullptr) {
    mutex_.lock();
    if (was_poisoned) *was_poisoned = poisoned_.load();
    return Guard(this);
  }

  // Never waits. Held (also by the calling thread) answers busy; a poisoned lock answers poisoned.
  std::variant<Guard, TryError> try_lock() {
    if (!mutex_.try_lock()) return TryError::busy;
    if (poisoned_.load()) {
      mutex_.unlock();
      return TryError::poisoned;
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

enum class RecvError { closed, timed_out };

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    close();
    s_ = std::move(other.s_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value; later sends are ignored.
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->value) s_->value.emplace(std::move(value));
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

  // Waits on the installed clock until the value arrives, the sender goes away, or `deadline` passes.
  std::variant<T, RecvError> recv_until(Instant deadline) {
    std::unique_lock lock(s_->mutex);
    const bool ready = sys_clock().wait_until(s_->cv, lock, deadline, [&] { return s_->value || s_->sender_gone; });
    if (s_->value) return std::move(*s_->value);
    if (!ready) return RecvError::timed_out;
    return RecvError::closed;
  }

  std::variant<T, RecvError> recv() {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return s_->value || s_->sender_gone; });
    if (s_->value) return std::move(*s_->value);
    return RecvError::closed;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace murmia::platform
