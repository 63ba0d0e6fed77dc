// What the Win32 desktop files share among themselves: handle conversions, the program's own windows, and the
// desk thread that stands for another program's user-interface thread (its windows, its focus, its clipboard use).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/global_shortcut.h"

namespace murmia::platform::win32 {

inline HWND to_hwnd(Hwnd window) { return reinterpret_cast<HWND>(window); }
inline Hwnd of_hwnd(HWND window) { return reinterpret_cast<Hwnd>(window); }

inline std::wstring wide_of(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string u16_of(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// Registers the program's window class of that name once (every one of them has the procedure that runs the
// procedures set with set_window_proc); answers its atom name, empty when the registration failed.
bool ensure_window_class(const std::wstring& class_name);

// Runs `task` on the thread that owns the window, through the window's loop when that is another thread, and
// waits for it; false when the window is not one of the program's own or its loop has ended.
bool run_on_window_thread(Hwnd window, const std::function<void()>& task);

// Runs `task` on the desk thread (started on first use) and waits for it.
void run_on_desk_thread(const std::function<void()>& task);
// The desk thread's own hidden window: the clipboard owner of another program's copies.
HWND desk_thread_window();

// A visible top-level window made on the desk thread: a system EDIT control for the edit classes ("Edit",
// "RichEdit…"), else a window of its own class with the system's default procedure.
Hwnd create_desk_window(const std::string& title, const std::string& class_name);

// Whether the window belongs to the desk thread.
bool is_desk_window(Hwnd window);
// Lets the desk thread handle the input and the posted messages waiting in its queue (a keyboard record SendInput
// queued, the characters its translation posted), so what was typed into its windows is there to be read.
void settle_desk_input();

// Destroys every window create_desk_window made that is still open.
void destroy_desk_windows();

// A visible child control of the desk's window `parent`: an EDIT control for the edit classes, else a window of
// its own class.
Hwnd create_desk_control(Hwnd parent, const std::string& class_name);
// The same for a class named by its UTF-16 units as they are (no edit class: a window of its own class).
Hwnd create_desk_control(Hwnd parent, const std::wstring& class_units);

// The combination the shortcut service holds registered, if any.
std::optional<Hotkey> registered_hotkey();

// The browser's window adopted as the main window, while it is open (webview_window.cpp); null otherwise.
HWND adopted_main_window();

}  // namespace murmia::platform::win32
