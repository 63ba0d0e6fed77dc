// The desktop and clipboard calls a test can make fail (platform/testing/desktop_fault_probe.h): one list, which
// both backends' calls name when they consult the armed failures; and the input attachments they record.
#pragma once

#include <cstdint>

namespace murmia::platform::detail {

enum class DesktopCall : std::uint8_t {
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
  // The program's SetForegroundWindow (the test desk's own focus changes are no call of the program's).
  set_foreground_window,
  // Reading a process's integrity level: the level stays what it is, only reading it fails.
  read_process_integrity,
};

// One AttachThreadInput call of the program that succeeded.
struct InputAttachment {
  std::uint32_t from_thread = 0;
  std::uint32_t to_thread = 0;
  bool attach = false;  // false: the attachment was let go
  bool operator==(const InputAttachment&) const = default;
};

}  // namespace murmia::platform::detail
