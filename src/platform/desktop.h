// The desktop: top-level windows, their visibility and their named properties (SetPropW, GetPropW, RemovePropW).
// On Linux this is a simulation the tests script through platform::sim::Desktop; the own pages' windows and the
// foreign windows a dictation types into are both windows of it.
#pragma once

#include <cstdint>
#include <string_view>

namespace murmia::platform {

// A window handle value; 0 is no window. Handles of destroyed windows may be given out again.
using Hwnd = std::uintptr_t;

enum class ShowCommand : std::uint8_t { hide, show_no_activate, show };

bool is_window(Hwnd window);
bool is_window_visible(Hwnd window);
// Answers whether the window was visible before; a missing window answers false.
bool show_window(Hwnd window, ShowCommand command);

// False for a missing window. A property holds a handle-sized value; 0 reads as absent, as on Windows.
bool set_prop(Hwnd window, std::u16string_view name, std::uintptr_t value);
std::uintptr_t get_prop(Hwnd window, std::u16string_view name);
// Answers the removed value, 0 when there was none.
std::uintptr_t remove_prop(Hwnd window, std::u16string_view name);

}  // namespace murmia::platform
