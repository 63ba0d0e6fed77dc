// A part of the shared context (app_context.h): the global shortcut.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// The global shortcut: what is registered, the action waiting for the main thread, and the settings page's
// capture of a new shortcut with its generation. The capture lock is taken before the pending action's.
class ShortcutState {
 public:
  // A copy of the registration last applied (none before the first, or after a failed one).
  std::shared_ptr<RegisteredShortcut> registered_shortcut() { return registered_shortcut_.get(); }
  // Forgets it, so the next sync registers afresh (a test's set-up).
  void forget_registered_shortcut() { registered_shortcut_.lock()->reset(); }
  // Brings the registration with the system in line, all in one hold of the record: `want()` names the
  // registration wanted now; when it is the one last applied nothing happens, otherwise the record is dropped,
  // `apply(wanted)` registers it and, when that succeeds, it becomes the record.
  template <class Want, class Apply>
  Result<void> bring_registration_in_line(Want&& want, Apply&& apply) {
    auto record = registered_shortcut_.lock();
    const RegisteredShortcut wanted = std::forward<Want>(want)();
    if (*record && **record == wanted) return {};
    record->reset();
    Result<void> applied = std::forward<Apply>(apply)(wanted);
    if (applied) *record = std::make_shared<RegisteredShortcut>(wanted);
    return applied;
  }

  // Whether the settings page captures a new shortcut, and the generation, read in one hold.
  struct Capture {
    bool capturing = false;
    std::uint64_t generation = 0;
  };
  Capture hotkey_capture() {
    auto capture = hotkey_capture_.lock();
    return Capture{*capture, shortcut_generation_.current()};
  }
  bool hotkey_capturing() { return *hotkey_capture_.lock(); }
  // Switching the capture on raises the generation (once, from off) and drops a pending action.
  void set_hotkey_capture(bool capturing) {
    auto capture = hotkey_capture_.lock();
    if (capturing) {
      if (!*capture) shortcut_generation_.advance();
      *capture = true;
      *pending_shortcut_action_.lock() = std::nullopt;
    } else {
      *capture = false;
    }
  }
  std::uint64_t shortcut_generation() const { return shortcut_generation_.current(); }

  // Leaves `action` of `generation` for the main thread: refused (false) while the capture runs or the generation
  // moved on. A cancel replaces a pending toggle; a toggle keeps a pending cancel of its generation.
  bool request_shortcut_action(std::uint64_t generation, ShortcutAction action) {
    auto capture = hotkey_capture_.lock();
    if (*capture || shortcut_generation_.current() != generation) return false;
    auto pending = pending_shortcut_action_.lock();
    ShortcutAction keep = ShortcutAction::toggle;
    if (*pending && (*pending)->generation == generation) keep = (*pending)->action;
    *pending = PendingShortcutAction{generation, action == ShortcutAction::cancel ? ShortcutAction::cancel : keep};
    return true;
  }
  // Empties the slot; answers the action only while no capture runs and its generation is still current.
  std::optional<PendingShortcutAction> take_pending_shortcut_action() {
    auto capture = hotkey_capture_.lock();
    std::optional<PendingShortcutAction> taken = std::exchange(*pending_shortcut_action_.lock(), std::nullopt);
    if (!taken || *capture || taken->generation != shortcut_generation_.current()) return std::nullopt;
    return taken;
  }
  // A copy of the waiting action.
  std::optional<PendingShortcutAction> pending_shortcut_action() { return pending_shortcut_action_.get(); }
  // The current generation, when no capture runs, `generation` is it and `cancellable()` holds, all decided in
  // one hold of the capture lock.
  template <class Check>
  std::optional<std::uint64_t> current_generation_if(std::int64_t generation, Check&& cancellable) {
    auto capture = hotkey_capture_.lock();
    const std::uint64_t current = shortcut_generation_.current();
    if (*capture || generation < 0 || current != static_cast<std::uint64_t>(generation)) return std::nullopt;
    if (!std::forward<Check>(cancellable)()) return std::nullopt;
    return current;
  }

 private:
  ContextGeneration shortcut_generation_;
  Guarded<std::shared_ptr<RegisteredShortcut>> registered_shortcut_{rank::shortcut_registration, "registered_shortcut"};
  Guarded<std::optional<PendingShortcutAction>> pending_shortcut_action_{rank::pending_shortcut_action,
                                                                         "pending_shortcut_action"};
  Guarded<bool> hotkey_capture_{rank::hotkey_capture, "hotkey_capture", false};
};

}  // namespace murmia::session
