/*
 * Carries the answer of a command call from whoever resolves it to whoever waits for it.
 * Resolver's methods turn each outcome into a status, content type and body and hand it to a
 * shared AnswerSlot, which keeps the first. The waiting side blocks in wait or leaves a callback
 * with notify.
 */
#include "platform/ipc.h"

#include <nlohmann/json.hpp>

#include "platform/outside_json.h"

namespace murmia::platform {

void detail::AnswerSlot::set(IpcAnswer a) {
  std::function<void(const IpcAnswer&)> f;
  {
    std::lock_guard lock(mutex);
    if (answer) return;
    answer = std::move(a);
    // The callback is taken under the lock but called after it is released, so it may use the slot
    // again without deadlock.
    f = std::move(on_answer);
  }
  cv.notify_all();
  if (f) f(*answer);
}

void detail::AnswerSlot::notify(std::function<void(const IpcAnswer&)> f) {
  {
    std::lock_guard lock(mutex);
    if (!answer) {
      // One callback is held: a second notify before the answer replaces the first.
      on_answer = std::move(f);
      return;
    }
  }
  f(*answer);
}

IpcAnswer detail::AnswerSlot::wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return answer.has_value(); });
  return *answer;
}

// Shared by all copies of a Resolver, so its destructor runs when the last copy goes. After a real
// answer, set ignores this 503.
struct Resolver::Core {
  std::shared_ptr<detail::AnswerSlot> slot;
  ~Core() { slot->set({503, "application/json", "\"command dropped\""}); }
};

Resolver::Resolver() : core_(std::make_shared<Core>()), slot_(std::make_shared<detail::AnswerSlot>()) {
  core_->slot = slot_;
}

void Resolver::resolve(std::string json_text) const { slot_->set({200, "application/json", std::move(json_text)}); }

void Resolver::resolve_bytes(std::string bytes) const {
  slot_->set({200, "application/octet-stream", std::move(bytes)});
}

void Resolver::reject(const nlohmann::json& value) const { slot_->set({400, "application/json", value.dump()}); }

void Resolver::reject_text(std::string_view text) const { reject(nlohmann::json(std::string(text))); }

bool Resolver::answered() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->answer.has_value();
}

nlohmann::json Invoke::args_json() const {
  if (args_are_bytes || args.empty()) return nlohmann::json::object();
  auto parsed = platform::parse_outside_json(args);
  if (parsed.is_discarded()) return nlohmann::json::object();
  // Valid JSON of another kind, such as an array or a number, is returned unchanged, so callers
  // cannot count on an object.
  return parsed;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace murmia::platform
