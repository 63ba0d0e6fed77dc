// WM_SIZE, which the desktop sends a window after a change of its size or of its minimized, maximized or restored
// state (show_window, set_window_rect and the system's own changes post it in the simulation).
#pragma once

#include "platform/desktop.h"

namespace murmia::platform {

namespace wm {
inline constexpr Msg size = 0x0005;
}  // namespace wm

// WM_SIZE kinds (wParam).
namespace size_kind {
inline constexpr WParam restored = 0;
inline constexpr WParam minimized = 1;
inline constexpr WParam maximized = 2;
}  // namespace size_kind

}  // namespace murmia::platform
