// How a session of the main window ends: the close request (hidden to the tray or the coordinated exit, by the
// setting closeToTray) and a subclass procedure that journals the close, end-of-session and destroy messages with
// how each was delivered. These stand above the session's context and coordinated exit, which they use.
#pragma once

#include <cstdint>

#include "platform/app.h"
#include "platform/desktop.h"
#include "platform/webview_window.h"

namespace murmia::lifecycle {

// The subclass identifier of the message hook, the same at installation and removal.
inline constexpr std::uintptr_t main_window_subclass_id = 0x4D524D57;  // "MRMW"

// Set-up runs it once on the main thread: installs the subclass procedure when this thread owns the main window,
// journals native_window_hook_installed, and registers handle_main_window_event (also when the hook failed).
// Without a main window nothing happens.
void install_main_window_hook(const platform::AppHandle& app);

// The main window's event listener; acts on a close request only: prevents the close, then hides the window to
// the tray or begins the coordinated exit (exit, code 0), journalling the decision.
void handle_main_window_event(const platform::AppHandle& app, const platform::WindowEvent& event);

// Journals the six listed messages without waiting for the journal, removes itself at WM_NCDESTROY, and passes
// every message on unchanged.
platform::LResult main_window_subclass_proc(platform::Hwnd window, platform::Msg msg, platform::WParam wparam,
                                            platform::LParam lparam, std::uintptr_t id, std::uintptr_t ref_data);

}  // namespace murmia::lifecycle
