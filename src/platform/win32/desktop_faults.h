// Failures a test arms for the backend's desktop and clipboard calls, and the clipboard's use the backend counts
// (platform/testing/desktop_fault_probe.h). Nothing is armed outside the tests: a call then only looks at a flag.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murmia::platform::win32 {

enum class FaultCall : std::uint8_t {
  create_message_window,
  set_prop,
  get_gui_thread_info,
  attach_thread_input,
  open_clipboard,
  empty_clipboard,
  set_clipboard_data,
  close_clipboard,
  global_alloc,
  global_lock,
};
void arm_fault(FaultCall call, std::uint32_t code, int times);
// Consumes one armed failure of the call: sets its code as the thread's last error and answers true.
bool take_fault(FaultCall call);

void count_clipboard_open();
std::size_t clipboard_open_count();
// A block the program allocated (+1), or freed or handed to the clipboard (-1).
void count_block(int change);
std::size_t live_block_count();

// Forgets every armed failure and every count.
void reset_faults();

}  // namespace murmia::platform::win32
