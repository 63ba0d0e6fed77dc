#include "platform/toast.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "platform/sim/toast_probe.h"

namespace murmia::platform {
namespace {

struct ToastScript {
  bool held = false;
  std::optional<ToastResponse> response;
};

struct ToastRecord {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<sim::ShownToast> shown;
  std::vector<ToastScript> scripts;  // by shown index
  std::deque<ToastScript> next;
  std::size_t attempts = 0;
  std::size_t waiting = 0;
  std::uint64_t generation = 0;  // a reset answers every toast of earlier generations
  std::optional<std::string> fail_next;
};

ToastRecord& record() {
  static ToastRecord* r = new ToastRecord();  // detached toast threads may outlive statics
  return *r;
}

}  // namespace

std::expected<void, std::string> Toast::show() {
  auto& r = record();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(r.mutex);
    ++r.attempts;
    failure = std::exchange(r.fail_next, std::nullopt);
    if (!failure) {
      shown_index_ = r.shown.size();
      r.shown.push_back({title_, body_, std::string(toast_app_id)});
      ToastScript script;
      if (!r.next.empty()) {
        script = std::move(r.next.front());
        r.next.pop_front();
      }
      r.scripts.push_back(std::move(script));
    }
  }
  r.cv.notify_all();
  if (failure) return std::unexpected(*failure);
  log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
  return {};
}

ToastResponse Toast::wait_first_response() {
  auto& r = record();
  std::unique_lock lock(r.mutex);
  if (shown_index_ >= r.scripts.size()) return ToastChannelClosed{};
  if (!r.scripts[shown_index_].held) {
    auto response = r.scripts[shown_index_].response;
    return response ? *response : ToastResponse{ToastChannelClosed{}};
  }
  const auto generation = r.generation;
  const auto index = shown_index_;
  ++r.waiting;
  r.cv.notify_all();
  r.cv.wait(lock, [&] { return r.generation != generation || r.scripts[index].response.has_value(); });
  --r.waiting;
  if (r.generation != generation) return ToastChannelClosed{};
  return *r.scripts[index].response;
}

namespace sim {

std::vector<ShownToast> Toasts::shown() {
  std::lock_guard lock(record().mutex);
  return record().shown;
}

bool Toasts::wait_for(std::size_t n, int limit_ms) {
  std::unique_lock lock(record().mutex);
  return record().cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return record().attempts >= n; });
}

void Toasts::fail_next_show(std::string text) {
  std::lock_guard lock(record().mutex);
  record().fail_next = std::move(text);
}

void Toasts::respond_next(ToastResponse response) {
  std::lock_guard lock(record().mutex);
  record().next.push_back({false, std::move(response)});
}

void Toasts::hold_next() {
  std::lock_guard lock(record().mutex);
  record().next.push_back({true, std::nullopt});
}

void Toasts::answer(std::size_t shown_index, ToastResponse response) {
  {
    std::lock_guard lock(record().mutex);
    if (shown_index < record().scripts.size()) record().scripts[shown_index].response = std::move(response);
  }
  record().cv.notify_all();
}

bool Toasts::wait_for_waiting(std::size_t n, int limit_ms) {
  std::unique_lock lock(record().mutex);
  return record().cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return record().waiting >= n; });
}

void Toasts::reset() {
  {
    std::lock_guard lock(record().mutex);
    record().shown.clear();
    record().scripts.clear();
    record().next.clear();
    record().attempts = 0;
    record().fail_next.reset();
    ++record().generation;
  }
  record().cv.notify_all();
}

}  // namespace sim
}  // namespace murmia::platform
