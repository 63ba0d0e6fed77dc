// The Windows clipboard, written through an owner window: OpenClipboard, EmptyClipboard, SetClipboardData and
// CloseClipboard, with the movable global memory block the data travels in. On Linux it is simulated inside the
// desktop (formats and their bytes, who has it open); tests script it through platform::sim::Clipboard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/desktop.h"

namespace murmia::platform {

using HGlobal = std::uintptr_t;  // 0 is no block

inline constexpr std::uint32_t cf_unicode_text = 13;
inline constexpr std::uint32_t gmem_moveable = 0x0002;

// False (with last_error) while another window has the clipboard open.
bool open_clipboard(Hwnd owner);
// Only while this thread has it open; the owner window becomes the clipboard's owner.
bool empty_clipboard();
// On success the block belongs to the clipboard (answers the block); 0 with last_error otherwise.
HGlobal set_clipboard_data(std::uint32_t format, HGlobal block);
bool close_clipboard();

HGlobal global_alloc(std::uint32_t flags, std::size_t bytes);
void* global_lock(HGlobal block);
bool global_unlock(HGlobal block);
// Answers 0 on success, the block otherwise.
HGlobal global_free(HGlobal block);

}  // namespace murmia::platform
