// Test controls of the application's events. The program never includes this.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace murmia::platform::probes {

// Every event the application accepted, in emit order: the target label ("*" for emit), the name and the raw
// JSON payload.
class EventLog {
 public:
  struct Entry {
    std::string target;
    std::string name;
    std::string payload;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Starts recording the application's events (replacing an earlier log of the same application).
  static std::shared_ptr<EventLog> attach(const AppHandle& app) {
    auto log = std::make_shared<EventLog>();
    platform::detail::set_event_tap(app, [weak = std::weak_ptr<EventLog>(log)](const EventPayload& e) {
      if (auto l = weak.lock()) {
        std::lock_guard lock(l->mutex_);
        l->entries_.push_back({e.target.value_or("*"), e.name, e.payload_json});
      }
    });
    return log;
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<Entry> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace murmia::platform::probes
