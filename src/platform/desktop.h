// The desktop: top-level windows, their visibility and state, their named properties (SetPropW, GetPropW,
// RemovePropW), the foreground window and the window messages (procedures, subclass chains, posted and sent
// messages). On Linux this is a simulation the tests script through platform::sim::Desktop; the own pages'
// windows and the foreign windows a dictation types into are both windows of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmia::platform {

class MainLoop;

// A window handle value; 0 is no window. Handles of destroyed windows may be given out again.
using Hwnd = std::uintptr_t;
using Msg = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

namespace wm {
inline constexpr Msg destroy = 0x0002;
inline constexpr Msg close = 0x0010;
inline constexpr Msg query_end_session = 0x0011;
inline constexpr Msg end_session = 0x0016;
inline constexpr Msg nc_destroy = 0x0082;
inline constexpr Msg sys_command = 0x0112;
}  // namespace wm

// WM_SYSCOMMAND commands; the four low bits of wParam are the system's own.
namespace sc {
inline constexpr WParam minimize = 0xF020;
inline constexpr WParam maximize = 0xF030;
inline constexpr WParam close = 0xF060;
inline constexpr WParam restore = 0xF120;
}  // namespace sc

// The bits of in_send_message_ex.
namespace ismex {
inline constexpr std::uint32_t send = 0x1;
inline constexpr std::uint32_t notify = 0x2;
inline constexpr std::uint32_t callback = 0x4;
inline constexpr std::uint32_t replied = 0x8;
}  // namespace ismex

enum class ShowCommand : std::uint8_t { hide, show_no_activate, show, minimize, maximize, restore };

// A top-level window owned by the calling thread.
Hwnd create_window(std::string_view title, std::string_view class_name, bool visible);
bool is_window(Hwnd window);
bool is_window_visible(Hwnd window);
bool is_iconic(Hwnd window);
bool is_zoomed(Hwnd window);
// Answers whether the window was visible before; a missing window answers false.
bool show_window(Hwnd window, ShowCommand command);

// The taskbar button (the framework's skip-taskbar flag); false for a missing window.
bool set_skip_taskbar(Hwnd window, bool skip);
bool skips_taskbar(Hwnd window);

Hwnd get_foreground_window();
// Makes the window the foreground window with the keyboard focus; false for a missing window.
bool set_foreground_window(Hwnd window);

// The platform thread number that owns the window (the thread that created it); 0 for a missing window.
std::uint64_t get_window_thread_process_id(Hwnd window);

// False for a missing window. A property holds a handle-sized value; 0 reads as absent, as on Windows.
bool set_prop(Hwnd window, std::u16string_view name, std::uintptr_t value);
std::uintptr_t get_prop(Hwnd window, std::u16string_view name);
// Answers the removed value, 0 when there was none.
std::uintptr_t remove_prop(Hwnd window, std::u16string_view name);

// Window procedures. The window's own procedure is the last in its chain; subclass procedures run before it,
// the last installed first, and each passes a message on with def_subclass_proc.
using WindowProc = std::function<LResult(Hwnd, Msg, WParam, LParam)>;
using SubclassProc = LResult (*)(Hwnd, Msg, WParam, LParam, std::uintptr_t id, std::uintptr_t ref_data);

// The window's own procedure; the default one destroys the window on WM_CLOSE, turns SC_CLOSE into a sent
// WM_CLOSE, answers TRUE to WM_QUERYENDSESSION and 0 otherwise.
void set_window_proc(Hwnd window, WindowProc proc);
LResult def_window_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam);
// The loop of the thread that owns the window: where posted messages and sends from other threads are handled.
// Windows start on MainLoop::instance().
void set_window_loop(Hwnd window, MainLoop& loop);

// Only on the owning thread. Installing the same (proc, id) again replaces its reference data.
bool set_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id, std::uintptr_t ref_data);
bool remove_window_subclass(Hwnd window, SubclassProc proc, std::uintptr_t id);
// Inside a subclass procedure: the next procedure of the chain.
LResult def_subclass_proc(Hwnd window, Msg msg, WParam wparam, LParam lparam);
// The ISMEX_ bits of the message being handled on this thread: 0 when it was posted or sent by this thread.
std::uint32_t in_send_message_ex();

// Queues the message on the owning thread's loop; false for a missing window or an ended loop.
bool post_message(Hwnd window, Msg msg, WParam wparam, LParam lparam);
// Handles the message at once on the owning thread, else hands it to that thread and waits for the answer
// (0 when the window is gone or its loop has ended).
LResult send_message(Hwnd window, Msg msg, WParam wparam, LParam lparam);
// Sends WM_DESTROY and WM_NCDESTROY, then removes the window.
bool destroy_window(Hwnd window);

// Identity, hierarchy, keyboard focus and process integrity of windows (how a text's target is found and checked),
// and the calling thread's last error. Thread and process ids are the Windows-shaped 32-bit values: the program's
// own windows carry its process id and their thread's platform number.
struct WindowThreadProcess {
  std::uint32_t thread_id = 0;  // 0 for a missing window
  std::uint32_t process_id = 0;
};
WindowThreadProcess get_window_thread_and_process_id(Hwnd window);
// GetAncestor(GA_ROOT): the top-level window the window belongs to (itself for a top-level window); 0 for a
// missing window.
Hwnd get_ancestor_root(Hwnd window);
// GetClassNameW into a buffer of `capacity` units: at most capacity - 1 units, empty when the call fails.
std::u16string get_class_name(Hwnd window, std::size_t capacity);

struct GuiThreadInfo {
  std::uint32_t cb_size = 0;  // must be 72
  Hwnd hwnd_focus = 0;
};
// GetGUIThreadInfo: the keyboard focus of the thread's input; false (with last_error) when it fails.
bool get_gui_thread_info(std::uint32_t thread_id, GuiThreadInfo& info);
std::uint32_t get_current_thread_id();
bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach);

// The mandatory integrity level of the process's token (OpenProcess, OpenProcessToken, GetTokenInformation):
// the label SID's last sub-authority, for example 0x2000 for medium; none when any step fails.
std::optional<std::uint32_t> read_process_integrity(std::uint32_t process_id);

// A message-only window (parent HWND_MESSAGE) owned by the calling thread; 0 with last_error when it fails.
Hwnd create_message_window(std::string_view class_name, std::string_view title);

// The window a manual run delivers its text into, as a user's editor would be: "Simulated Editor" (class "Edit")
// of a process of its own at medium integrity, made the foreground window with the keyboard focus. Answers it.
Hwnd open_simulated_editor();

// GetLastError of the calling thread.
std::uint32_t last_error();
void set_last_error(std::uint32_t code);
// HRESULT_FROM_WIN32 as a signed 32-bit value (0 stays 0).
std::int32_t hresult_from_win32(std::uint32_t code);

inline constexpr std::uint32_t error_not_enough_memory = 8;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_invalid_window_handle = 1400;
inline constexpr std::uint32_t error_clipboard_not_open = 1418;

}  // namespace murmia::platform
