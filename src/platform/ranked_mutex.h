// A context mutex with a place in the program's one lock order. It never poisons and, like Mutex, a try_lock by
// its holder answers false. When order checks are on (debug builds, or a test that switches them on), taking a
// lock while one of the same or a later rank is held panics with both names; try-locks are exempt, since they
// never wait.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/sync.h"

namespace murmia::platform {

class RankedMutex {
 public:
  constexpr static int unranked = 0;

  RankedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  bool held_by_current_thread() const { return inner_.held_by_current_thread(); }

  int rank() const { return rank_; }
  const char* name() const { return name_; }

 private:
  Mutex inner_;
  int rank_;
  const char* name_;
};

// A value reached only through its own ranked lock.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<RankedMutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<RankedMutex> lock_;
    T* value_;
  };

  template <class... Args>
  Guarded(int rank, const char* name, Args&&... args) : mutex_(rank, name), value_(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }
  // Never waits: none while anyone (this thread included) holds the lock.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), &value_);
  }
  // A copy taken under the lock.
  T get() {
    auto g = lock();
    return *g;
  }
  RankedMutex& mutex() { return mutex_; }

 private:
  RankedMutex mutex_;
  T value_;
};

// Whether order checks run; on in builds without NDEBUG.
bool lock_order_checks_enabled();
void set_lock_order_checks(bool enabled);

}  // namespace murmia::platform
