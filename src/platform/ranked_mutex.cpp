#include "platform/ranked_mutex.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "platform/detail/thread_slot.h"
#include "platform/panic.h"

namespace murmia::platform {
namespace {

#ifdef NDEBUG
std::atomic<bool> checks{false};
#else
std::atomic<bool> checks{true};
#endif

// The ranked locks this thread holds, in the order taken (in a slot: a vector must not be a thread_local,
// detail/thread_slot.h).
std::vector<const RankedMutex*>& held() {
  static auto* slot = new detail::ThreadSlot<std::vector<const RankedMutex*>>;
  return slot->get();
}

void check_order(const RankedMutex& next) {
  for (const RankedMutex* h : held()) {
    if (h->rank() >= next.rank()) {
      panic(fmt::format("lock order violated: {} (rank {}) taken while {} (rank {}) is held", next.name(), next.rank(),
                        h->name(), h->rank()));
    }
  }
}

}  // namespace

bool lock_order_checks_enabled() { return checks.load(std::memory_order_relaxed); }
void set_lock_order_checks(bool enabled) { checks.store(enabled, std::memory_order_relaxed); }

void RankedMutex::lock() {
  const bool checking = lock_order_checks_enabled();
  if (checking) check_order(*this);
  inner_.lock();
  if (checking) held().push_back(this);
}

bool RankedMutex::try_lock() {
  if (!inner_.try_lock()) return false;
  if (lock_order_checks_enabled()) held().push_back(this);
  return true;
}

void RankedMutex::unlock() {
  // Locks may be released out of order (a guard handed on), so the newest entry of this mutex goes.
  auto& mine = held();
  auto it = std::find(mine.rbegin(), mine.rend(), this);
  if (it != mine.rend()) mine.erase(std::next(it).base());
  inner_.unlock();
}

}  // namespace murmia::platform
