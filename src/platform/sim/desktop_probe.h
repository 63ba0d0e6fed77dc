// Test controls of the simulated desktop. The program never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/desktop_calls.h"
#include "platform/desktop.h"

namespace murmia::platform::sim {

struct WindowSpec {
  std::string title;
  std::string class_name;
  bool visible = false;
  // Foreign windows: the process and thread that own them (0: the program's own process, the creating thread).
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  // A control inside this window (GetAncestor climbs to the parent's root); 0 for a top-level window.
  Hwnd parent = 0;
  // The class name as UTF-16 units, for names that are no valid UTF-8 (a lone surrogate); else class_name.
  std::optional<std::u16string> class_units;
  // A handle to give out again (a destroyed window's); 0 or a handle in use takes the next free one.
  Hwnd reuse = 0;
};

// A window's state as the framework's operations leave it.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool skip_taskbar = false;
  bool focused = false;  // the foreground window with the keyboard focus
};

class Desktop {
 public:
  // A window owned by the calling thread.
  static Hwnd create_window(WindowSpec window_spec = {});
  // Removes the window at once, without its destroy messages.
  static void destroy_window(Hwnd window);
  static WindowState state(Hwnd window);
  static void set_state(Hwnd window, WindowState state);
  static void set_foreground(Hwnd window);
  // Every property of the window, by name.
  static std::map<std::u16string, std::uintptr_t> properties(Hwnd window);
  // How many subclass procedures the window's chain holds.
  static std::size_t subclass_count(Hwnd window);
  // Sends the message from a thread of its own (so the window's thread sees a send from another thread) and
  // answers its result.
  static LResult send_from_other_thread(Hwnd window, Msg msg, WParam wparam, LParam lparam);
  // Removes every window (handles start again from the first value), the focus, the integrity levels, the
  // foreground rule, the attach log and the faults.
  static void reset();

  // The window with the keyboard focus: its root becomes the foreground window.
  static void set_focus(Hwnd window);
  // Leaves the foreground window without a focused control (GetGUIThreadInfo reports none).
  static void clear_focus();
  // The control the keyboard input of the foreground window goes to; 0 without one.
  static Hwnd focus_window();
  static std::u16string class_name(Hwnd window);

  // Integrity levels by process id (the program's own process included); unset processes are at medium. A level
  // that is not readable stays the process's level (Windows acts on it) while reading it fails; no level is an
  // unreadable medium one.
  static void set_integrity(std::uint32_t process_id, std::optional<std::uint32_t> level, bool readable = true);
  // The level the process really runs at, readable or not.
  static std::uint32_t actual_integrity(std::uint32_t process_id);

  // Every AttachThreadInput call that succeeded, in order.
  struct Attach {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool attach = false;
  };
  static std::vector<Attach> attach_log();

  // Failing calls: the next `times` calls of the kind fail with `code` (times < 0: every call).
  using Call = detail::DesktopCall;
  static void fail(Call call, std::uint32_t code, int times = 1);
  // Consumes one scripted failure of the call; answers its code (the call sets it as last_error).
  static std::optional<std::uint32_t> take_fault(Call call);
};

inline constexpr std::uint32_t integrity_medium = 0x2000;
inline constexpr std::uint32_t integrity_high = 0x3000;

}  // namespace murmia::platform::sim
