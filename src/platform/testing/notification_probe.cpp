// The scripted notifications, one record for both backends: the simulated desktop's toasts are always answered
// from it; the Windows toasts from the first call of a control here on (platform/detail/scripted_toasts.h).
#include "platform/testing/notification_probe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/detail/scripted_toasts.h"
#include "platform/text.h"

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
  std::deque<test_desk::Notification> listed;  // the latest shown
  std::size_t shown_count = 0;                 // shows since the last reset; listed ends with the last of them
  std::map<std::uint64_t, OpenToast> open;     // by toast id, oldest first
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

std::atomic<bool> installed{false};

// The record as a control reaches it: from now on the Windows toasts are answered from it too.
ToastRecord& controlled() {
  installed.store(true);
  return record();
}

}  // namespace

namespace detail {

bool scripted_toasts_installed() { return installed.load(); }

std::expected<std::uint64_t, std::string> show_scripted_toast(std::string_view title, std::string_view body) {
  auto& r = record();
  std::optional<std::string> failure;
  std::uint64_t id = 0;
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
      id = r.next_id++;
      r.open.emplace(id, std::move(open));
      r.listed.push_back({std::string(utf8_prefix(title, listed_toast_text_bytes)),
                          std::string(utf8_prefix(body, listed_toast_text_bytes)), std::string(toast_app_id)});
      while (r.listed.size() > listed_toasts) r.listed.pop_front();
    }
  }
  r.cv.notify_all();
  if (failure) return std::unexpected(std::move(*failure));
  return id;
}

ToastResponse wait_scripted_toast(std::uint64_t id) {
  auto& r = record();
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

std::size_t open_scripted_toasts() {
  std::lock_guard lock(record().mutex);
  return record().open.size();
}

std::vector<test_desk::Notification> scripted_toasts_shown() {
  std::lock_guard lock(record().mutex);
  return {record().listed.begin(), record().listed.end()};
}

}  // namespace detail

namespace probes {

std::vector<ShownNotification> Notifications::shown() {
  (void)controlled();
  std::vector<ShownNotification> out;
  for (auto& n : detail::scripted_toasts_shown()) {
    out.push_back({std::move(n.title), std::move(n.body), std::move(n.app_id)});
  }
  return out;
}

bool Notifications::wait_for(std::size_t n, int limit_ms) {
  auto& r = controlled();
  std::unique_lock lock(r.mutex);
  return r.cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return r.attempts >= n; });
}

void Notifications::fail_next_show(std::string text) {
  auto& r = controlled();
  std::lock_guard lock(r.mutex);
  r.fail_next = std::move(text);
}

void Notifications::respond_next(ToastResponse response) {
  auto& r = controlled();
  std::lock_guard lock(r.mutex);
  r.next.push_back({false, std::move(response)});
}

void Notifications::hold_next() {
  auto& r = controlled();
  std::lock_guard lock(r.mutex);
  r.next.push_back({true, std::nullopt});
}

void Notifications::answer(std::size_t shown_index, ToastResponse response) {
  auto& r = controlled();
  {
    std::lock_guard lock(r.mutex);
    for (auto& [id, open] : r.open) {
      if (open.generation == r.generation && open.position == shown_index) {
        open.script.response = std::move(response);
        break;
      }
    }
  }
  r.cv.notify_all();
}

bool Notifications::wait_for_waiting(std::size_t n, int limit_ms) {
  auto& r = controlled();
  std::unique_lock lock(r.mutex);
  return r.cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return r.waiting >= n; });
}

void Notifications::reset() {
  auto& r = controlled();
  {
    std::lock_guard lock(r.mutex);
    r.listed.clear();
    r.shown_count = 0;
    r.next.clear();
    r.attempts = 0;
    r.fail_next.reset();
    ++r.generation;
    // Every open toast is forgotten; a waiter still on one hears a closed channel.
    r.open.clear();
  }
  r.cv.notify_all();
}

}  // namespace probes
}  // namespace murmia::platform
