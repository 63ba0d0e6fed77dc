// The window a dictation's text goes to: recording it (with the window mark), inspecting it before and while
// the text is delivered, bringing it back to the front, and the rule that turns one inspection into a delivery
// mode: type now, restore the target first, or copy with a stated reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "app/session/context_records.h"
#include "platform/app.h"
#include "platform/desktop.h"

namespace murmia::delivery {

inline constexpr std::string_view text_injector_log_target = "murmia_lib::windows_int::text_injector::native";
inline constexpr std::string_view insert_engine_log_target = "murmia_lib::windows_int::insert_engine";

// Why the text was copied instead of typed.
enum class InsertionFailureReason : std::uint8_t {
  UserSwitched,
  NoTarget,
  TargetGone,
  Minimized,
  IntegrityBlocked,
  SendBlocked,
  RestoreFailed,
  FocusNotReady,
  ClipboardMode,
};
std::string_view reason_name(InsertionFailureReason reason);

struct InsertionMode {
  enum class Kind : std::uint8_t { SendUnicode, RestoreThenSend, CopyOnly };
  Kind kind = Kind::SendUnicode;
  InsertionFailureReason reason = InsertionFailureReason::NoTarget;  // only for CopyOnly

  static InsertionMode send_unicode() { return {}; }
  static InsertionMode restore_then_send() { return {Kind::RestoreThenSend}; }
  static InsertionMode copy_only(InsertionFailureReason r) { return {Kind::CopyOnly, r}; }
  friend bool operator==(const InsertionMode&, const InsertionMode&) = default;
};
// "SendUnicode", "RestoreThenSend", "CopyOnly(Minimized)".
std::string mode_log_form(const InsertionMode& mode);

// The program's overlay and main windows, either of which may be absent.
struct OwnWindows {
  std::optional<platform::Hwnd> overlay;
  std::optional<platform::Hwnd> main;
};

// One inspection of the target and the desktop around it.
struct TargetSnapshot {
  std::optional<session::InsertionTarget> target;
  std::optional<platform::Hwnd> foreground_root;
  std::optional<std::uint32_t> foreground_pid;
  std::optional<platform::Hwnd> focus_root;
  std::optional<platform::Hwnd> focus_hwnd;
  std::optional<platform::Hwnd> overlay_root;
  std::optional<platform::Hwnd> main_root;
  bool target_alive = false;
  bool target_iconic = false;
  std::optional<bool> integrity_blocked;
  std::optional<std::string> window_class;
};

// The foreground window's root, unless it is one of `own_windows` or the generation is all ones; marks the root
// with generation + 1. Logs "insertion target captured" in every case.
std::optional<session::InsertionTarget> capture_insertion_target(const std::vector<platform::Hwnd>& own_windows,
                                                                 std::uint64_t generation);
// The native handle of the labelled web-view window ("overlay" or "main"), or none. For "overlay" the native HUD
// answers while the context holds one: its window, or none while it has no window.
std::optional<platform::Hwnd> webview_hwnd_by_label(const platform::AppHandle& app, std::string_view label);
OwnWindows own_windows(const platform::AppHandle& app);

TargetSnapshot inspect_insertion_target(const OwnWindows& own, const std::optional<session::InsertionTarget>& target);
// Brings the root to the foreground without waiting; true when its root is in front afterwards.
bool restore_target_focus(platform::Hwnd root);
std::optional<std::uint32_t> read_process_integrity_level(std::uint32_t process_id);

InsertionMode decide_insertion_mode(const TargetSnapshot& snapshot);
// "insertion target decision" with the stage, the mode and the snapshot's fields that are present.
void log_insertion_decision(std::string_view stage, const TargetSnapshot& snapshot, const InsertionMode& mode);

}  // namespace murmia::delivery
