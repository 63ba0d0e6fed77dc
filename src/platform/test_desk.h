// The desktop as the test switch drives and reads it: the combination the global shortcut service holds, physical
// keys, the editor's text and keyboard layout, the focus, the clipboard, the notifications shown, the
// notification-area icon, and the stand-ins the program takes for the credential store and the opener. Every
// backend answers these; the simulated one from its own state. The program reaches them only under the test
// switch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"
#include "platform/opener.h"
#include "platform/tray_icon.h"

namespace murmia::platform::test_desk {

// The combination the shortcut service holds registered, if any.
std::optional<Hotkey> registered_shortcut();
// A physical key event, as the desktop's keyboard delivers it to the hooks and the shortcut service.
void key(Vk vk, bool down);
// The combination's keys pressed and let go.
void press(const Hotkey& hotkey);

enum class Layout : std::uint8_t { us, russian };
std::u16string window_text(Hwnd window);
// Puts the text in the window as its user would (what is typed next follows it).
void set_window_text(Hwnd window, std::u16string text);
// The names of the properties the window holds (SetProp), in no order.
std::vector<std::u16string> window_property_names(Hwnd window);
Layout keyboard_layout();
void set_keyboard_layout(Layout layout);

Hwnd focus_window();
// Gives the window the keyboard focus, as a click into it would.
void set_focus(Hwnd window);
// Closes the windows the desk made (create_foreign_window), empties the clipboard and forgets what the keyboard
// was sent and scripted; the simulated desktop also forgets every other window, the focus, the integrity levels
// and the faults.
void reset_desktop();
// A visible top-level window of another process.
Hwnd create_foreign_window(const std::string& title, const std::string& class_name, std::uint32_t process_id,
                           std::uint32_t thread_id);

// A visible control inside `parent` (a window of create_foreign_window), of the parent's process and thread.
Hwnd create_foreign_control(Hwnd parent, const std::string& class_name);
// The same, with its class named by UTF-16 units that need not be valid UTF-16 (a lone surrogate).
Hwnd create_foreign_control(Hwnd parent, const std::u16string& class_units);
// Destroys the window and gives its handle to a new visible top-level window of another process, as a desktop
// may give a destroyed window's handle out again. 0, with nothing changed, where a handle cannot be given out at
// will (Windows' handles carry a count of their uses, so the system gives a new one).
Hwnd reuse_window_handle(Hwnd window, const std::string& title, const std::string& class_name,
                         std::uint32_t process_id, std::uint32_t thread_id);

// The clipboard is held open by another program until `until`.
void hold_clipboard_until(Instant until);
std::optional<std::u16string> clipboard_text();
// Another program copies: the clipboard then holds exactly these formats (format id and bytes). False, with
// nothing changed, while the clipboard is open.
bool copy_clipboard_formats(std::map<std::uint32_t, std::vector<std::uint8_t>> formats);
// Every format on the clipboard with its bytes.
std::map<std::uint32_t, std::vector<std::uint8_t>> clipboard_formats();

// Runs the process that owns the window elevated (as administrator: at high integrity) or not (at medium
// integrity). False without such a window.
bool set_process_elevated(Hwnd window, bool elevated);

struct Notification {
  std::string title;
  std::string body;
  std::string app_id;
};
// The latest notifications shown (at most `listed_toasts` of toast.h, each text cut to `listed_toast_text_bytes`),
// in order.
std::vector<Notification> notifications_shown();

struct TrayView {
  std::string tooltip;
  std::vector<MenuItem> items;
  bool menu_on_left_click = true;
  int menu_opened = 0;  // times a click opened the menu
};
std::optional<TrayView> read_tray(const AppHandle& app, std::string_view id);
// Delivers a pointer event as the desktop would; false without such an icon.
bool send_tray_event(const AppHandle& app, std::string_view id, TrayIconEvent event);
// Chooses a menu entry; false without such an icon or entry.
bool choose_tray_item(const AppHandle& app, std::string_view id, std::string_view item_id);
// The next icon build fails with `text`.
void fail_next_tray_build(std::string text);

// The process's explicit application user model id as the shell holds it, if one was set.
std::optional<std::u16string> explicit_app_user_model_id();
// The window-manager attributes the window was given and accepted (attribute, value), in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> window_attributes(Hwnd window);

// Moves the clock the microphone's sound is paced by, when the microphone has one of its own; false otherwise.
bool advance_microphone(Duration d);

// Asks the program whether the session may end, as the desktop asks every program before a log-off or a
// shut-down (on Windows WM_QUERYENDSESSION to the window that watches for it): its answer, none while nothing
// watches.
std::optional<bool> query_end_session();
// Tells the program that the end it was asked about was cancelled (WM_ENDSESSION with FALSE); false while nothing
// watches.
bool cancel_end_session();

// Keys are kept in memory only, from now on.
void use_memory_credentials();
// An opener that only records what it was asked to open.
std::shared_ptr<Opener> recording_opener();

}  // namespace murmia::platform::test_desk
