// The clipboard on Windows: the system's calls over movable global memory blocks.
#include <windows.h>

#include "platform/clipboard.h"
#include "platform/win32/desk_internal.h"

namespace murmia::platform {

using win32::to_hwnd;

bool open_clipboard(Hwnd owner) { return OpenClipboard(to_hwnd(owner)) != FALSE; }

bool empty_clipboard() { return EmptyClipboard() != FALSE; }

HGlobal set_clipboard_data(std::uint32_t format, HGlobal block) {
  if (block == 0) {
    // A block of none would be a promise to render the format later, which this program never makes.
    set_last_error(error_invalid_parameter);
    return 0;
  }
  return reinterpret_cast<HGlobal>(SetClipboardData(format, reinterpret_cast<HANDLE>(block)));
}

bool close_clipboard() { return CloseClipboard() != FALSE; }

HGlobal global_alloc(std::uint32_t flags, std::size_t bytes) {
  return reinterpret_cast<HGlobal>(GlobalAlloc(flags, bytes));
}

void* global_lock(HGlobal block) { return GlobalLock(reinterpret_cast<HGLOBAL>(block)); }

bool global_unlock(HGlobal block) { return GlobalUnlock(reinterpret_cast<HGLOBAL>(block)) != FALSE; }

HGlobal global_free(HGlobal block) { return reinterpret_cast<HGlobal>(GlobalFree(reinterpret_cast<HGLOBAL>(block))); }

}  // namespace murmia::platform
