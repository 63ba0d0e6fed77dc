/*
 * Handles the end of the main window on two separate paths. The listener gets the toolkit's close
 * request, vetoes it and then hides the window or starts the coordinated exit. The subclass
 * procedure sees the native messages beneath that, writes a journal entry for those classify
 * recognises and alters none of them. Installation registers the listener last, whether or not the
 * native hook could be set.
 */
#include "app/lifecycle/window_events/main_window_hook.h"

#include <optional>

#include "app/lifecycle/main_window.h"
#include "app/session/app_context.h"
#include "app/shutdown/shutdown.h"
#include "journal/runtime_journal.h"
#include "platform/thread.h"

namespace murmia::lifecycle {
namespace {

using journal::NativeWindowMessageKind;

std::optional<NativeWindowMessageKind> classify(platform::Msg msg, platform::WParam wparam) {
  switch (msg) {
    case platform::wm::sys_command:
      // Windows uses the low four bits of a system command's wParam itself, so they are masked off
      // first: 0xF063 & 0xFFF0 gives 0xF060, which is SC_CLOSE.
      if ((wparam & 0xFFF0) == platform::sc::close) return NativeWindowMessageKind::system_close;
      return std::nullopt;
    case platform::wm::close:
      return NativeWindowMessageKind::close;
    case platform::wm::query_end_session:
      return NativeWindowMessageKind::query_end_session;
    case platform::wm::end_session:
      return NativeWindowMessageKind::end_session;
    case platform::wm::destroy:
      return NativeWindowMessageKind::destroy;
    case platform::wm::nc_destroy:
      return NativeWindowMessageKind::non_client_destroy;
    default:
      return std::nullopt;
  }
}

}  // namespace

void install_main_window_hook(const platform::AppHandle& app) {
  auto window = get_main_window(app);
  if (!window) return;
  bool installed = false;
  if (auto handle = window->hwnd()) {
    // A window can be subclassed only from the thread that owns it, so on another thread the hook
    // is left out and journalled as not installed.
    if (platform::get_window_thread_process_id(*handle) == platform::current_thread_number()) {
      installed = platform::set_window_subclass(*handle, main_window_subclass_proc, main_window_subclass_id, 0);
    }
  }
  journal::journal_record(journal::events::NativeWindowHookInstalled{installed});
  window->on_window_event([app](const platform::WindowEvent& event) { handle_main_window_event(app, event); });
}

void handle_main_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::close_requested) return;
  auto ctx = app.state<session::AppContext>();
  // Comes before the choice because the window must outlive the request either way: hidden for
  // later use, or kept until the coordinated exit is through.
  event.prevent_close();
  const bool close_to_tray = ctx->settings().lock()->close_to_tray;
  journal::journal_record(journal::events::MainWindowCloseDecision{close_to_tray});
  if (close_to_tray) {
    journal::journal_record(journal::events::MainWindowHidden{});
    hide_main_window(app);
    return;
  }
  journal::journal_record(journal::events::ExitIntent{journal::ExitIntentReason::main_window_close});
  shutdown::begin_app_exit(app, session::ExitRequest::exit, 0);
}

platform::LResult main_window_subclass_proc(platform::Hwnd window, platform::Msg msg, platform::WParam wparam,
                                            platform::LParam lparam, std::uintptr_t id, std::uintptr_t) {
  if (auto kind = classify(msg, wparam)) {
    // Nothing may travel from here into the system's message dispatch, and the record never waits: a busy
    // journal loses it and the message goes on as usual.
    try {
      const std::uint32_t send_flags = platform::in_send_message_ex();
      const bool foreground = platform::get_foreground_window() == window;
      // Windows sends WM_ENDSESSION with a wParam of zero when the session does not end after all,
      // so the message alone proves nothing.
      const bool session_ending = msg == platform::wm::end_session && wparam != 0;
      if (journal::installed_journal() != nullptr) {
        (void)journal::journal_try_append(
            journal::events::NativeWindowMessage{*kind, send_flags, foreground, session_ending});
      }
    } catch (...) {
    }
    // The last message a window receives. The removal stands outside the try block, so it happens
    // even when recording threw.
    if (msg == platform::wm::nc_destroy) {
      platform::remove_window_subclass(window, main_window_subclass_proc, id);
    }
  }
  return platform::def_subclass_proc(window, msg, wparam, lparam);
}

}  // namespace murmia::lifecycle
