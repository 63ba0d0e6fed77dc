// The notifications' test controls on Windows: a scripted notifier the toasts take in place of the notification
// area from the first reset() on. It keeps what the simulated desktop keeps: the latest shown, the scripts of the
// next shows, and the open toasts, answered at once (a closed channel without a script), by a script, or when the
// test answers a held one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/testing/notification_probe.h"
#include "platform/text.h"
#include "platform/win32/toast_record.h"

namespace murmia::platform::probes {
namespace {

struct NotificationScript {
  bool held = false;
  std::optional<ToastResponse> response;
};

// An open toast: its script and its place in the order of shows since the last reset.
struct OpenNotification {
  NotificationScript script;
  std::size_t position = 0;
  std::uint64_t generation = 0;
};

class ScriptedRecord final : public win32::ScriptedNotifier {
 public:
  std::expected<std::uint64_t, std::string> show(const std::string& title, const std::string& body) override {
    std::optional<std::string> failure;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      ++attempts;
      failure = std::exchange(fail_next, std::nullopt);
      if (!failure) {
        while (open.size() >= max_open_toasts) open.erase(open.begin());
        OpenNotification entry;
        if (!next.empty()) {
          entry.script = std::move(next.front());
          next.pop_front();
        }
        entry.position = shown_count++;
        entry.generation = generation;
        id = next_id++;
        open.emplace(id, std::move(entry));
        listed.push_back({std::string(utf8_prefix(title, listed_toast_text_bytes)),
                          std::string(utf8_prefix(body, listed_toast_text_bytes)), std::string(toast_app_id)});
        while (listed.size() > listed_toasts) listed.pop_front();
      }
    }
    cv.notify_all();
    if (failure) return std::unexpected(*failure);
    return id;
  }

  ToastResponse wait_first_response(std::uint64_t id) override {
    std::unique_lock lock(mutex);
    auto it = open.find(id);
    if (it == open.end()) return ToastChannelClosed{};
    if (it->second.script.held && !it->second.script.response) {
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] {
        const auto found = open.find(id);
        return found == open.end() || found->second.generation != generation ||
               found->second.script.response.has_value();
      });
      --waiting;
      it = open.find(id);
      // Closed by newer toasts, or answered by a reset.
      if (it == open.end()) return ToastChannelClosed{};
    }
    std::optional<ToastResponse> response;
    if (it->second.generation == generation) response = std::move(it->second.script.response);
    open.erase(it);
    return response ? *response : ToastResponse{ToastChannelClosed{}};
  }

  std::size_t open_count() override {
    std::lock_guard lock(mutex);
    return open.size();
  }

  std::vector<test_desk::Notification> shown() override {
    std::lock_guard lock(mutex);
    return {listed.begin(), listed.end()};
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<test_desk::Notification> listed;
  std::size_t shown_count = 0;
  std::map<std::uint64_t, OpenNotification> open;
  std::uint64_t next_id = 0;
  std::deque<NotificationScript> next;
  std::size_t attempts = 0;
  std::size_t waiting = 0;
  std::uint64_t generation = 0;  // a reset answers every toast of earlier generations
  std::optional<std::string> fail_next;
};

ScriptedRecord& scripted_record() {
  static ScriptedRecord* r = [] {
    auto* made = new ScriptedRecord();  // toast threads are detached and may outlive statics
    win32::install_scripted_notifier(made);
    return made;
  }();
  return *r;
}

}  // namespace

std::vector<ShownNotification> Notifications::shown() {
  std::vector<ShownNotification> out;
  for (auto& n : scripted_record().shown()) out.push_back({std::move(n.title), std::move(n.body), std::move(n.app_id)});
  return out;
}

bool Notifications::wait_for(std::size_t n, int limit_ms) {
  auto& r = scripted_record();
  std::unique_lock lock(r.mutex);
  return r.cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return r.attempts >= n; });
}

void Notifications::fail_next_show(std::string text) {
  std::lock_guard lock(scripted_record().mutex);
  scripted_record().fail_next = std::move(text);
}

void Notifications::respond_next(ToastResponse response) {
  std::lock_guard lock(scripted_record().mutex);
  scripted_record().next.push_back({false, std::move(response)});
}

void Notifications::hold_next() {
  std::lock_guard lock(scripted_record().mutex);
  scripted_record().next.push_back({true, std::nullopt});
}

void Notifications::answer(std::size_t shown_index, ToastResponse response) {
  auto& r = scripted_record();
  {
    std::lock_guard lock(r.mutex);
    for (auto& [id, entry] : r.open) {
      if (entry.generation == r.generation && entry.position == shown_index) {
        entry.script.response = std::move(response);
        break;
      }
    }
  }
  r.cv.notify_all();
}

bool Notifications::wait_for_waiting(std::size_t n, int limit_ms) {
  auto& r = scripted_record();
  std::unique_lock lock(r.mutex);
  return r.cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return r.waiting >= n; });
}

void Notifications::reset() {
  auto& r = scripted_record();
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

}  // namespace murmia::platform::probes
