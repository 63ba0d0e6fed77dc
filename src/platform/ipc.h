// Command calls from pages and events to pages. A call carries its name, its arguments (JSON text or raw bytes),
// the label of the calling window (decided by the page host from the window's secret, never by the page) and a
// resolver that answers exactly once: the first answer wins, later ones are ignored, and a resolver dropped
// without an answer answers "command dropped".
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace murmia::platform {

struct IpcAnswer {
  int status = 200;  // 200 answer, 400 rejection, 503 dropped
  std::string content_type;
  std::string body;
};

namespace detail {
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<IpcAnswer> answer;
  std::function<void(const IpcAnswer&)> on_answer;
  void set(IpcAnswer a);
  IpcAnswer wait();
  // Calls `f` once with the answer, on the answering thread (at once when the answer is already here), so a
  // waiter need not block a thread.
  void notify(std::function<void(const IpcAnswer&)> f);
};
}  // namespace detail

class Resolver {
 public:
  Resolver();
  // Pre-serialised JSON, passed on unchanged.
  void resolve(std::string json_text) const;
  void resolve_bytes(std::string bytes) const;
  // A text or an object; the page's call rejects with it.
  void reject(const nlohmann::json& value) const;
  void reject_text(std::string_view text) const;
  bool answered() const;

  // The waiting side (the page host) keeps only the slot, so dropping every Resolver still answers.
  std::shared_ptr<detail::AnswerSlot> slot() const { return slot_; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::shared_ptr<detail::AnswerSlot> slot_;
};

struct Invoke {
  std::string command;
  std::string args;  // JSON text, or the raw bytes when args_are_bytes
  bool args_are_bytes = false;
  std::string window_label;
  Resolver resolver;

  // The arguments as a JSON value; an empty or unreadable body reads as an empty object.
  nlohmann::json args_json() const;
};

// Answers true when it took the call (and will answer it); false gives "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// Event names: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace murmia::platform
