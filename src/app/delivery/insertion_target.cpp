/*
 * Remembers which window a dictation belongs to and later decides whether text can be typed into
 * it. capture_insertion_target stores the foreground root window with its process and thread, and
 * binds a marker property to it. Before delivery, inspect_insertion_target reads the present state
 * into a TargetSnapshot and checks that the window is still the captured one;
 * decide_insertion_mode turns the snapshot into a mode without any system call. When one of the
 * program's own windows is in front, restore_target_focus brings the target back, after which the
 * caller has to inspect and decide again.
 */
#include "app/delivery/insertion_target.h"

#include <algorithm>
#include <limits>

#include "app/session/app_context.h"
#include "app/session/native_hud_handle.h"
#include "app/session/publication.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text.h"
#include "platform/webview_window.h"

namespace murmia::delivery {
namespace {

// Markers are stored as generation + 1, and this value would wrap to 0, which is what a window
// without the property answers. Such a generation is therefore never bound and never matches.
constexpr std::uint64_t never_marked = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t class_name_capacity = 256;

// Falls back to the window itself when no root is found, so a non-zero handle never becomes 0.
platform::Hwnd root_or_self(platform::Hwnd window) {
  const platform::Hwnd root = platform::get_ancestor_root(window);
  return root != 0 ? root : window;
}

// The units as UTF-8, each unpaired surrogate as U+FFFD.
std::string decode_lossy(std::u16string_view units) { return platform::utf16_to_utf8(units); }

}  // namespace

std::string_view reason_name(InsertionFailureReason reason) {
  switch (reason) {
    case InsertionFailureReason::UserSwitched:
      return "UserSwitched";
    case InsertionFailureReason::NoTarget:
      return "NoTarget";
    case InsertionFailureReason::TargetGone:
      return "TargetGone";
    case InsertionFailureReason::Minimized:
      return "Minimized";
    case InsertionFailureReason::IntegrityBlocked:
      return "IntegrityBlocked";
    case InsertionFailureReason::SendBlocked:
      return "SendBlocked";
    case InsertionFailureReason::RestoreFailed:
      return "RestoreFailed";
    case InsertionFailureReason::FocusNotReady:
      return "FocusNotReady";
    case InsertionFailureReason::ClipboardMode:
      return "ClipboardMode";
  }
  return "NoTarget";
}

// Adds the reason only for CopyOnly, as in "CopyOnly(TargetGone)"; the other two modes carry none.
std::string mode_log_form(const InsertionMode& mode) {
  switch (mode.kind) {
    case InsertionMode::Kind::SendUnicode:
      return "SendUnicode";
    case InsertionMode::Kind::RestoreThenSend:
      return "RestoreThenSend";
    case InsertionMode::Kind::CopyOnly:
      break;
  }
  return "CopyOnly(" + std::string(reason_name(mode.reason)) + ")";
}

// Answers a target only if the marker could be bound, since a later inspection rejects a window
// without it. No foreground window, an own window or a failed binding all give none, and the text
// is then copied instead of typed.
std::optional<session::InsertionTarget> capture_insertion_target(const std::vector<platform::Hwnd>& own_windows,
                                                                 std::uint64_t generation) {
  std::optional<session::InsertionTarget> target;
  const platform::Hwnd foreground = platform::get_foreground_window();
  if (foreground != 0) {
    const platform::Hwnd first = root_or_self(foreground);
    const platform::Hwnd root = root_or_self(first);
    const bool own = std::find(own_windows.begin(), own_windows.end(), root) != own_windows.end();
    if (!own && generation != never_marked) {
      const auto ids = platform::get_window_thread_and_process_id(first);
      // Generation 0 is stored as 1 and generation 7 as 8, so a bound marker is never 0 and
      // differs from a missing property. The mark stays on the window until
      // clear_insert_target_mark removes it.
      if (platform::set_prop(root, session::insert_target_property_name(),
                             static_cast<std::uintptr_t>(generation + 1))) {
        // Both window and root hold the root handle, so the later checks work on the top-level
        // window and not on the control that had the focus.
        target = session::InsertionTarget{root, generation, root, ids.process_id, ids.thread_id};
      } else {
        log::warn(text_injector_log_target, "insertion lifetime marker could not be bound",
                  {{"generation", generation},
                   {"captured_hwnd", root},
                   {"error_code", platform::hresult_from_win32(platform::last_error())}});
      }
    }
  }
  if (target) {
    log::info(text_injector_log_target, "insertion target captured",
              {{"generation", generation},
               {"captured_hwnd", target->window},
               {"captured_root", target->root},
               {"captured_pid", target->process_id},
               {"captured_tid", target->thread_id}});
  } else {
    log::info(text_injector_log_target, "insertion target captured", {{"generation", generation}});
  }
  return target;
}

std::optional<platform::Hwnd> webview_hwnd_by_label(const platform::AppHandle& app, std::string_view label) {
  // While the native HUD runs it is the overlay: its window answers, and a HUD without a window answers nothing
  // rather than the hidden web view behind it.
  if (label == "overlay") {
    if (auto ctx = app.try_state<session::AppContext>()) {
      // Two levels of optional keep three cases apart: an empty outer one means no HUD, so the web
      // view is asked; an empty inner one means a HUD without a window, which ends the search;
      // otherwise the handle is the answer.
      const auto hud = ctx->overlay().read_native_hud(
          [](const std::shared_ptr<session::NativeHudHandle>& slot) -> std::optional<std::optional<platform::Hwnd>> {
            if (!slot) return std::nullopt;
            const platform::Hwnd window = slot->hwnd->load();
            if (window == 0) return std::optional<platform::Hwnd>{};
            return std::optional<platform::Hwnd>{window};
          });
      if (hud) return *hud;
    }
  }
  auto window = platform::get_webview_window(app, label);
  if (!window) return std::nullopt;
  auto handle = window->hwnd();
  if (!handle || *handle == 0) return std::nullopt;
  return *handle;
}

OwnWindows own_windows(const platform::AppHandle& app) {
  return OwnWindows{webview_hwnd_by_label(app, "overlay"), webview_hwnd_by_label(app, "main")};
}

// Only gathers facts and chooses nothing. A value that cannot be read stays unset, and the
// target's own fields are filled only after its identity is proven.
TargetSnapshot inspect_insertion_target(const OwnWindows& own, const std::optional<session::InsertionTarget>& target) {
  TargetSnapshot snap;
  snap.target = target;
  snap.overlay_root = own.overlay;
  snap.main_root = own.main;

  const platform::Hwnd foreground = platform::get_foreground_window();
  std::uint32_t foreground_thread = 0;
  if (foreground != 0) {
    snap.foreground_root = root_or_self(foreground);
    const auto ids = platform::get_window_thread_and_process_id(foreground);
    if (ids.process_id != 0) snap.foreground_pid = ids.process_id;
    foreground_thread = ids.thread_id;
  }
  // Focus is kept per input queue, so it is asked of the foreground window's thread; this thread's
  // own focus would say nothing about another program.
  if (foreground_thread != 0) {
    platform::GuiThreadInfo info;
    // The system call fails unless the size field is set beforehand.
    info.cb_size = 72;
    if (platform::get_gui_thread_info(foreground_thread, info) && info.hwnd_focus != 0) {
      snap.focus_hwnd = info.hwnd_focus;
      // The focused window is usually a child control, so its root is what can be compared with
      // the target's root.
      snap.focus_root = root_or_self(info.hwnd_focus);
    }
  }
  if (!target) return snap;

  const session::InsertionTarget& t = *target;
  // Windows reuses window handles, so an existing handle alone does not prove that this is the
  // captured window. Process, root, thread and marker must all agree as well; the marker also
  // tells apart a new window made by the same thread under the old handle.
  const bool window_exists = platform::is_window(t.window);
  bool pid_matches = false;
  bool root_matches = false;
  bool thread_matches = false;
  bool marker_matches = false;
  if (window_exists) {
    const auto ids = platform::get_window_thread_and_process_id(t.window);
    pid_matches = ids.process_id != 0 && ids.process_id == t.process_id;
    root_matches = root_or_self(t.window) == t.root;
    thread_matches = ids.thread_id == t.thread_id;
    // A target captured at generation 7 must still carry 8. A later capture of the same window
    // overwrites the property, so an older target no longer matches.
    marker_matches = t.marker != never_marked && platform::get_prop(t.window, session::insert_target_property_name()) ==
                                                     static_cast<std::uintptr_t>(t.marker + 1);
  }
  // One mismatch is enough to reject the target. The return comes before target_alive is set,
  // which decide_insertion_mode answers with TargetGone; the log shows which check failed.
  if (!(window_exists && pid_matches && root_matches && thread_matches && marker_matches)) {
    log::warn(text_injector_log_target, "insertion target identity rejected",
              {{"generation", t.marker},
               {"captured_hwnd", t.window},
               {"captured_root", t.root},
               {"captured_pid", t.process_id},
               {"captured_tid", t.thread_id},
               {"window_exists", window_exists},
               {"pid_matches", pid_matches},
               {"root_matches", root_matches},
               {"thread_matches", thread_matches},
               {"lifetime_marker_matches", marker_matches}});
    return snap;
  }
  snap.target_alive = true;
  snap.target_iconic = platform::is_iconic(root_or_self(t.window));
  // The class name is read only when the focus lies inside the target. It serves the log and plays
  // no part in the decision.
  if (snap.focus_root && *snap.focus_root == t.root && snap.focus_hwnd) {
    const std::u16string units = platform::get_class_name(*snap.focus_hwnd, class_name_capacity);
    if (!units.empty()) snap.window_class = decode_lossy(units);
  }
  // Windows does not let a process send input to one of higher integrity, such as a normal program
  // to an elevated one. Equal levels pass. If either level cannot be read the field stays unset,
  // and the decision treats that as not blocked.
  const auto own_level = read_process_integrity_level(platform::process_id());
  const auto target_level = read_process_integrity_level(t.process_id);
  if (own_level && target_level) snap.integrity_blocked = *target_level > *own_level;
  return snap;
}

// Windows restricts which process may change the foreground window. Joining the input queues of
// the foreground and target threads for a moment makes the request more likely to be granted.
bool restore_target_focus(platform::Hwnd root) {
  if (!platform::is_window(root)) return false;
  const std::uint32_t me = platform::get_current_thread_id();
  const platform::Hwnd foreground = platform::get_foreground_window();
  const std::uint32_t root_thread = platform::get_window_thread_and_process_id(root).thread_id;
  std::vector<std::uint32_t> attached;
  std::uint32_t foreground_thread = 0;
  if (foreground != 0) {
    // A thread cannot attach to itself, and only successful attachments are recorded, so the
    // detach loop undoes exactly what was done here.
    foreground_thread = platform::get_window_thread_and_process_id(foreground).thread_id;
    if (foreground_thread != 0 && foreground_thread != me &&
        platform::attach_thread_input(me, foreground_thread, true)) {
      attached.push_back(foreground_thread);
    }
  }
  // Skipped when the target shares the foreground window's thread, which was already handled
  // above.
  if (root_thread != 0 && root_thread != me && root_thread != foreground_thread &&
      platform::attach_thread_input(me, root_thread, true)) {
    attached.push_back(root_thread);
  }
  (void)platform::set_foreground_window(root);
  // Detached before the result is read; threads left attached would go on sharing focus and
  // keyboard state.
  for (std::uint32_t thread : attached) (void)platform::attach_thread_input(me, thread, false);
  // The result comes from the window that is really in front now, not from what the call answered.
  const platform::Hwnd now_front = platform::get_foreground_window();
  return now_front != 0 && root_or_self(now_front) == root;
}

std::optional<std::uint32_t> read_process_integrity_level(std::uint32_t process_id) {
  return platform::read_process_integrity(process_id);
}

// The order of the checks decides which reason the user is told: a window that is gone is reported
// as TargetGone before its other fields are looked at, and a minimized one as Minimized even if
// another window is in front.
InsertionMode decide_insertion_mode(const TargetSnapshot& s) {
  using R = InsertionFailureReason;
  if (!s.target) return InsertionMode::copy_only(R::NoTarget);
  if (!s.target_alive) return InsertionMode::copy_only(R::TargetGone);
  if (s.target_iconic) return InsertionMode::copy_only(R::Minimized);
  if (s.integrity_blocked.value_or(false)) return InsertionMode::copy_only(R::IntegrityBlocked);
  if (!s.foreground_root) return InsertionMode::copy_only(R::NoTarget);
  const platform::Hwnd root = s.target->root;
  // Focus is taken back only from the program's own windows. With target root 100 and foreground
  // 200, a main window of 200 gives RestoreThenSend; if neither own window is 200, the user has
  // gone elsewhere and the text is copied with UserSwitched.
  if (*s.foreground_root != root) {
    const bool own = (s.overlay_root && *s.overlay_root == *s.foreground_root) ||
                     (s.main_root && *s.main_root == *s.foreground_root);
    return own ? InsertionMode::restore_then_send() : InsertionMode::copy_only(R::UserSwitched);
  }
  // The target being in front is not enough: without a focused window inside it the keystrokes
  // would have no receiver.
  if (s.focus_root && *s.focus_root == root && s.focus_hwnd) return InsertionMode::send_unicode();
  return InsertionMode::copy_only(R::FocusNotReady);
}

void log_insertion_decision(std::string_view stage, const TargetSnapshot& s, const InsertionMode& mode) {
  const std::string policy = mode_log_form(mode);
  std::vector<log::Field> fields;
  // Room for the largest case: 2 fixed fields, 5 of the target, 6 on foreground, focus and own
  // windows, 2 flags, and the optional integrity and class fields make 17.
  fields.reserve(17);
  fields.emplace_back("stage", stage);
  fields.emplace_back("policy", policy);
  if (s.target) {
    fields.emplace_back("generation", s.target->marker);
    fields.emplace_back("captured_hwnd", s.target->window);
    fields.emplace_back("captured_root", s.target->root);
    fields.emplace_back("captured_pid", s.target->process_id);
    fields.emplace_back("captured_tid", s.target->thread_id);
  }
  // Leaves an absent handle out of the entry, so it cannot be mistaken for a window with handle 0.
  auto handle = [&](std::string_view name, const std::optional<platform::Hwnd>& h) {
    if (h) fields.emplace_back(name, *h);
  };
  handle("foreground_root", s.foreground_root);
  if (s.foreground_pid) fields.emplace_back("foreground_pid", *s.foreground_pid);
  handle("focus_root", s.focus_root);
  handle("focus_hwnd", s.focus_hwnd);
  handle("overlay_root", s.overlay_root);
  handle("main_root", s.main_root);
  fields.emplace_back("target_alive", s.target_alive);
  fields.emplace_back("target_iconic", s.target_iconic);
  if (s.integrity_blocked) fields.emplace_back("integrity_blocked", *s.integrity_blocked);
  if (s.window_class) fields.emplace_back("window_class", *s.window_class);
  if (log::enabled(log::Level::info, insert_engine_log_target)) {
    log::write(log::Level::info, insert_engine_log_target, "insertion target decision", fields);
  }
}

}  // namespace murmia::delivery
