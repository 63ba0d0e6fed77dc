// Calling a command handler as a page would, without a browser: the access check first (a refused call answers
// the refusal text and never reaches the handler), then the handler on the calling thread, then the framework's
// "Command {} not found" when the handler declines. The program never includes this.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/ipc.h"
#include "platform/testing/hang_guard.h"

namespace murmia::platform::probes {

struct InvokeAccess {
  std::function<bool(std::string_view command, std::string_view label)> allowed;
  std::function<std::string(std::string_view command)> refusal_text;
};

struct InvokeRequest {
  std::string label = "main";
  std::string command;
  std::string args;  // JSON text, or raw bytes when `bytes`
  bool bytes = false;
};

// The answer of one call, which may arrive after invoke returned (a task).
class PendingAnswer {
 public:
  explicit PendingAnswer(std::shared_ptr<detail::AnswerSlot> slot, bool taken)
      : slot_(std::move(slot)), taken_(taken) {}
  bool taken() const { return taken_; }
  bool ready() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->answer.has_value();
  }
  // Waits in real time up to `limit` (the hang guard unless the test asks for less); none when no answer came.
  std::optional<IpcAnswer> wait(std::chrono::milliseconds limit = probes::hang_guard) const {
    std::unique_lock lock(slot_->mutex);
    if (!slot_->cv.wait_for(lock, limit, [&] { return slot_->answer.has_value(); })) return std::nullopt;
    return slot_->answer;
  }

 private:
  std::shared_ptr<detail::AnswerSlot> slot_;
  bool taken_;
};

inline PendingAnswer invoke(const InvokeHandler& handler, const InvokeAccess& access, InvokeRequest request) {
  Invoke call;
  call.command = std::move(request.command);
  call.args = std::move(request.args);
  call.args_are_bytes = request.bytes;
  call.window_label = std::move(request.label);
  auto slot = call.resolver.slot();
  if (access.allowed && !access.allowed(call.command, call.window_label)) {
    call.resolver.reject_text(access.refusal_text ? access.refusal_text(call.command) : "refused");
    return PendingAnswer(std::move(slot), false);
  }
  const std::string name = call.command;
  const Resolver resolver = call.resolver;
  const bool taken = handler && handler(call);
  if (!taken) resolver.reject_text(fmt::format("Command {} not found", name));
  return PendingAnswer(std::move(slot), taken);
}

}  // namespace murmia::platform::probes
