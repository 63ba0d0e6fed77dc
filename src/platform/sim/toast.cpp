#include "platform/toast.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "platform/text.h"
#include "platform/sim/toast_probe.h"

namespace murmia::platform {
namespace {

struct ToastScript {
  bool held = false;
  std::optional<ToastResponse> response;
};

// An open toast: its script and its place in the order of shows since the last reset, nothing of its text.
struct OpenToast {
  ToastScript script;
  std::size_t position = 0;
  std::uint64_t generation = 0;
};

struct ToastRecord {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<sim::ShownToast> listed;  // the latest shown
  std::size_t shown_count = 0;         // shows since the last reset; listed ends with the last of them
  std::map<std::uint64_t, OpenToast> open;  // by toast id, oldest first
  std::uint64_t next_id = 0;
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
      while (r.open.size() >= max_open_toasts) r.open.erase(r.open.begin());
      OpenToast open;
      if (!r.next.empty()) {
        open.script = std::move(r.next.front());
        r.next.pop_front();
      }
      open.position = r.shown_count++;
      open.generation = r.generation;
      const std::uint64_t id = r.next_id++;
      r.open.emplace(id, std::move(open));
      shown_index_ = static_cast<std::size_t>(id);
      r.listed.push_back({std::string(utf8_prefix(title_, listed_toast_text_bytes)),
                          std::string(utf8_prefix(body_, listed_toast_text_bytes)), std::string(toast_app_id)});
      while (r.listed.size() > listed_toasts) r.listed.pop_front();
    }
  }
  r.cv.notify_all();
  if (failure) return std::unexpected(*failure);
  log::info("murmia_lib::notify", "toast shown", {{"title", title_}, {"body", body_}});
  return {};
}

ToastResponse Toast::wait_first_response() {
  if (shown_index_ == static_cast<std::size_t>(-1)) return ToastChannelClosed{};
  auto& r = record();
  const std::uint64_t id = shown_index_;
  std::unique_lock lock(r.mutex);
  auto it = r.open.find(id);
  if (it == r.open.end()) return ToastChannelClosed{};
  if (it->second.script.held && !it->second.script.response) {
    ++r.waiting;
    r.cv.notify_all();
    r.cv.wait(lock, [&] {
      const auto found = r.open.find(id);
      return found == r.open.end() || found->second.generation != r.generation ||
             found->second.script.response.has_value();
    });
    --r.waiting;
    it = r.open.find(id);
    // Closed by newer toasts, or answered by a reset.
    if (it == r.open.end()) return ToastChannelClosed{};
  }
  std::optional<ToastResponse> response;
  if (it->second.generation == r.generation) response = std::move(it->second.script.response);
  r.open.erase(it);
  return response ? *response : ToastResponse{ToastChannelClosed{}};
}

std::size_t open_toast_count() {
  std::lock_guard lock(record().mutex);
  return record().open.size();
}

namespace sim {

std::vector<ShownToast> Toasts::shown() {
  std::lock_guard lock(record().mutex);
  return {record().listed.begin(), record().listed.end()};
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
    for (auto& [id, open] : record().open) {
      if (open.generation == record().generation && open.position == shown_index) {
        open.script.response = std::move(response);
        break;
      }
    }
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
    record().listed.clear();
    record().shown_count = 0;
    record().next.clear();
    record().attempts = 0;
    record().fail_next.reset();
    ++record().generation;
    // Every open toast is forgotten; a waiter still on one hears a closed channel.
    record().open.clear();
  }
  record().cv.notify_all();
}

}  // namespace sim
}  // namespace murmia::platform
