// Failing calls and the clipboard's use on Windows: the failures the backend's calls consult before the system's,
// and what they counted.
#include <windows.h>

#include "platform/testing/desktop_fault_probe.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/desktop_faults.h"

namespace murmia::platform::probes {

void fail_desktop_call(DesktopCall call, std::uint32_t code, int times) {
  win32::arm_fault(call, code, times);
}

std::vector<InputAttachment> input_attachments() { return win32::attachment_log(); }

std::size_t clipboard_open_attempts() { return win32::clipboard_open_count(); }

// The desk thread's window holds it for another program, not for this one.
bool clipboard_open() {
  HWND open = GetOpenClipboardWindow();
  return open != nullptr && open != win32::desk_thread_window();
}

std::size_t live_clipboard_blocks() { return win32::live_block_count(); }

}  // namespace murmia::platform::probes
