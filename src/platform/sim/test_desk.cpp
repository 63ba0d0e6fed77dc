/*
 * Gives tests one set of controls over the simulated desktop, mostly by forwarding to the
 * simulation's probes and scripted devices. Little is kept here: windows, keyboard, clipboard,
 * tray and toasts hold their own state, so calls from different tests meet in the same places. The
 * code adds conversions between the public types and the simulation's, checks that a window exists
 * before changing it, and fills in the owner of new controls from their parent.
 */
#include "platform/test_desk.h"

#include <utility>

#include "platform/detail/recording_opener.h"
#include "platform/detail/scripted_audio_host.h"
#include "platform/detail/scripted_toasts.h"
#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/input_probe.h"
#include "platform/sim/shell_identity_probe.h"
#include "platform/sim/tray_probe.h"
#include "platform/testing/credential_probe.h"
#include "platform/testing/gdi_probe.h"
#include "platform/testing/shortcut_probe.h"

namespace murmia::platform::test_desk {

std::optional<Hotkey> registered_shortcut() { return probes::Shortcuts::registered(); }

void key(Vk vk, bool down) { probes::Shortcuts::key(vk, down); }

void press(const Hotkey& hotkey) { probes::Shortcuts::press(hotkey); }

std::u16string window_text(Hwnd window) { return sim::Keyboard::text(window); }

void set_window_text(Hwnd window, std::u16string text) { sim::Keyboard::set_text(window, std::move(text)); }

std::vector<std::u16string> window_property_names(Hwnd window) {
  std::vector<std::u16string> out;
  for (const auto& [name, value] : sim::Desktop::properties(window)) out.push_back(name);
  return out;
}

Layout keyboard_layout() {
  // Two layouts are told apart: whatever is not russian in the simulation reads as us.
  return sim::Keyboard::layout() == sim::Keyboard::Layout::russian ? Layout::russian : Layout::us;
}

void set_keyboard_layout(Layout layout) {
  sim::Keyboard::set_layout(layout == Layout::russian ? sim::Keyboard::Layout::russian : sim::Keyboard::Layout::us);
}

Hwnd focus_window() { return sim::Desktop::focus_window(); }

void set_focus(Hwnd window) { sim::Desktop::set_focus(window); }

// Covers the desktop, keyboard and clipboard. A failure planted with fail_next_tray_build survives
// this and waits for the next build.
void reset_desktop() {
  sim::Desktop::reset();
  sim::Keyboard::reset();
  sim::Clipboard::reset();
}

Hwnd create_foreign_window(const std::string& title, const std::string& class_name, std::uint32_t process_id,
                           std::uint32_t thread_id) {
  return sim::Desktop::create_window({title, class_name, true, process_id, thread_id});
}

Hwnd create_foreign_control(Hwnd parent, const std::string& class_name) {
  // The control gets its parent's process and thread, so asking who owns the control gives the
  // same answer as asking about the parent.
  const auto owner = get_window_thread_and_process_id(parent);
  return sim::Desktop::create_window({"", class_name, true, owner.process_id, owner.thread_id, parent});
}

Hwnd create_foreign_control(Hwnd parent, const std::u16string& class_units) {
  const auto owner = get_window_thread_and_process_id(parent);
  // The class name travels as UTF-16 units in its own field and the narrow name stays empty, so
  // units with no UTF-8 form, such as a lone surrogate, are passed on without conversion.
  return sim::Desktop::create_window({"", "", true, owner.process_id, owner.thread_id, parent, class_units});
}

// Gives a new window the handle of an old one, as when the system recycles handles. The old window
// must go first, since both would otherwise claim the same number. A handle that names no window
// gives 0 and creates nothing.
Hwnd reuse_window_handle(Hwnd window, const std::string& title, const std::string& class_name,
                         std::uint32_t process_id, std::uint32_t thread_id) {
  if (!is_window(window)) return 0;
  sim::Desktop::destroy_window(window);
  return sim::Desktop::create_window({title, class_name, true, process_id, thread_id, 0, std::nullopt, window});
}

void hold_clipboard_until(Instant until) { sim::Clipboard::hold_until(until); }

std::optional<std::u16string> clipboard_text() { return sim::Clipboard::text(); }

bool copy_clipboard_formats(std::map<std::uint32_t, std::vector<std::uint8_t>> formats) {
  return sim::Clipboard::copy_as_other_program(std::move(formats));
}

std::map<std::uint32_t, std::vector<std::uint8_t>> clipboard_formats() { return sim::Clipboard::content(); }

bool set_process_elevated(Hwnd window, bool elevated) {
  if (!is_window(window)) return false;
  // Integrity is set by process id, not by window: raising one window of process 7 raises the
  // level recorded for process 7.
  sim::Desktop::set_integrity(get_window_thread_and_process_id(window).process_id,
                              elevated ? sim::integrity_high : sim::integrity_medium);
  return true;
}

std::vector<Notification> notifications_shown() { return detail::scripted_toasts_shown(); }

bool advance_microphone(Duration d) { return detail::advance_scripted_microphone_clock(d); }

std::optional<TrayView> read_tray(const AppHandle& app, std::string_view id) {
  auto view = sim::read_tray(app, id);
  if (!view) return std::nullopt;
  // The simulation hands back a copy of the icon's view, so moving its strings and items out
  // leaves the live icon intact.
  return TrayView{std::move(view->tooltip), std::move(view->items), view->menu_on_left_click, view->menu_opened};
}

bool send_tray_event(const AppHandle& app, std::string_view id, TrayIconEvent event) {
  return sim::send_tray_event(app, id, event);
}

bool choose_tray_item(const AppHandle& app, std::string_view id, std::string_view item_id) {
  return sim::choose_tray_item(app, id, item_id);
}

// Fails one build only; a second call before that build replaces the text instead of queuing
// another failure.
void fail_next_tray_build(std::string text) { sim::fail_next_tray(sim::TrayFault::build, std::move(text)); }

void use_memory_credentials() { probes::install_credentials(probes::make_memory_credential_store()); }

std::shared_ptr<Opener> recording_opener() { return std::make_shared<detail::RecordingOpener>(); }

std::optional<std::u16string> explicit_app_user_model_id() { return sim::explicit_app_user_model_id(); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> window_attributes(Hwnd window) {
  return probes::Gdi::window_attribute_calls(window);
}

}  // namespace murmia::platform::test_desk
