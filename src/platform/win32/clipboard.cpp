// The clipboard on Windows: the system's calls over movable global memory blocks. Each call first takes a failure
// a test armed (desktop_faults.h), and the open attempts and the blocks the program holds are counted for the
// tests.
#include <windows.h>

#include "platform/clipboard.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/desktop_faults.h"

namespace murmia::platform {

using win32::DesktopCall;
using win32::take_fault;
using win32::to_hwnd;

bool open_clipboard(Hwnd owner) {
  win32::count_clipboard_open();
  if (take_fault(DesktopCall::open_clipboard)) return false;
  return OpenClipboard(to_hwnd(owner)) != FALSE;
}

bool empty_clipboard() {
  if (take_fault(DesktopCall::empty_clipboard)) return false;
  return EmptyClipboard() != FALSE;
}

HGlobal set_clipboard_data(std::uint32_t format, HGlobal block) {
  if (take_fault(DesktopCall::set_clipboard_data)) return 0;
  if (block == 0) {
    // A block of none would be a promise to render the format later, which this program never makes.
    set_last_error(error_invalid_parameter);
    return 0;
  }
  const auto taken = reinterpret_cast<HGlobal>(SetClipboardData(format, reinterpret_cast<HANDLE>(block)));
  if (taken != 0) win32::count_block(-1);  // the clipboard's now
  return taken;
}

bool close_clipboard() {
  if (take_fault(DesktopCall::close_clipboard)) return false;
  return CloseClipboard() != FALSE;
}

HGlobal global_alloc(std::uint32_t flags, std::size_t bytes) {
  if (take_fault(DesktopCall::global_alloc)) return 0;
  const auto block = reinterpret_cast<HGlobal>(GlobalAlloc(flags, bytes));
  if (block != 0) win32::count_block(1);
  return block;
}

void* global_lock(HGlobal block) {
  if (take_fault(DesktopCall::global_lock)) return nullptr;
  return GlobalLock(reinterpret_cast<HGLOBAL>(block));
}

bool global_unlock(HGlobal block) { return GlobalUnlock(reinterpret_cast<HGLOBAL>(block)) != FALSE; }

HGlobal global_free(HGlobal block) {
  const auto left = reinterpret_cast<HGlobal>(GlobalFree(reinterpret_cast<HGLOBAL>(block)));
  if (left == 0 && block != 0) win32::count_block(-1);
  return left;
}

}  // namespace murmia::platform
