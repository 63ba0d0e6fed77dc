/*
 * Registers a window class on first use, then creates a 10 by 10 popup that is never shown. The
 * destructor repeats destroy, and IsWindow makes that a no-op once the window is gone.
 */
#include <windows.h>

#include "support/layered_window.h"

namespace murmia::testing {
namespace {

constexpr wchar_t window_class[] = L"MurmiaLayeredTest";

void register_class() {
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = window_class;
    // A class that already exists under this name counts as registered.
    return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  (void)registered;
}

}  // namespace

LayeredWindow::LayeredWindow() {
  register_class();
  HWND window =
      CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, window_class, L"Layered test window",
                      WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  hwnd_ = reinterpret_cast<platform::Hwnd>(window);
}

LayeredWindow::~LayeredWindow() { destroy(); }

// Windows lets only the thread that created a window destroy it, so call this there.
void LayeredWindow::destroy() {
  HWND window = reinterpret_cast<HWND>(hwnd_);
  if (window && IsWindow(window)) DestroyWindow(window);
}

}  // namespace murmia::testing
