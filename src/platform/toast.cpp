/*
 * Keeps notifications inside the process: show() counts the attempt, adds the toast to one
 * mutex-guarded record and logs it. The sim::Toasts functions read, script and clear that same
 * record, and nobody can answer a toast, so its waiter hears a closed channel at once.
 */
#include "platform/toast.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "platform/testing/toast_probe.h"

namespace murmia::platform {
namespace {

struct ToastRecord {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<sim::ShownToast> shown;
  // Failed shows count too: one failure and one success make 2 attempts but a single entry in
  // shown.
  std::size_t attempts = 0;
  std::optional<std::string> fail_next;
};

ToastRecord& record() {
  static ToastRecord r;
  return r;
}

}  // namespace

std::expected<void, std::string> Toast::show() {
  auto& r = record();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(r.mutex);
    ++r.attempts;
    // Taking the text out under the lock makes a planted failure hit one show() only.
    failure = std::exchange(r.fail_next, std::nullopt);
    if (!failure) r.shown.push_back({title_, body_, std::string(toast_app_id)});
  }
  r.cv.notify_all();
  if (failure) return std::unexpected(*failure);
  log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
  return {};
}

ToastResponse Toast::wait_first_response() { return ToastChannelClosed{}; }

namespace sim {

std::vector<ShownToast> Toasts::shown() {
  std::lock_guard lock(record().mutex);
  return record().shown;
}

// True at once if n attempts were already made since the last reset; false when limit_ms passes
// first.
bool Toasts::wait_for(std::size_t n, int limit_ms) {
  std::unique_lock lock(record().mutex);
  return record().cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return record().attempts >= n; });
}

void Toasts::fail_next_show(std::string text) {
  std::lock_guard lock(record().mutex);
  record().fail_next = std::move(text);
}

void Toasts::reset() {
  std::lock_guard lock(record().mutex);
  record().shown.clear();
  record().attempts = 0;
  record().fail_next.reset();
}

}  // namespace sim
}  // namespace murmia::platform
