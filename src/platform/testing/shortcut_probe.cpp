/*
 * Hands each probe call to the matching shortcut function in detail and returns its answer
 * unchanged. The class keeps no state of its own: registrations, faults, counts and recorded keys
 * sit behind those functions, so what one call sets up, later calls from anywhere see until reset.
 */
#include "platform/testing/shortcut_probe.h"

#include <utility>

namespace murmia::platform::probes {

void Shortcuts::key(Vk vk, bool down) { detail::shortcut_key(vk, down); }

void Shortcuts::press(const Hotkey& hotkey, int repeats) { detail::shortcut_press(hotkey, repeats); }

void Shortcuts::queue_presses(int count) { detail::shortcut_queue_presses(count); }

void Shortcuts::hold_elsewhere(const Hotkey& hotkey) { detail::shortcut_hold_elsewhere(hotkey); }

// The text arrives by value and is moved on, which spares a second copy.
void Shortcuts::fail(Call call, std::uint32_t code, std::string text, int times) {
  detail::shortcut_fail(call, code, std::move(text), times);
}

std::optional<Hotkey> Shortcuts::registered() { return detail::shortcut_registered(); }

std::size_t Shortcuts::registration_changes() { return detail::shortcut_registration_changes(); }

std::size_t Shortcuts::hooks_installed() { return detail::shortcut_hooks_installed(); }

std::size_t Shortcuts::queued_presses() { return detail::shortcut_queued_presses(); }

std::optional<int> Shortcuts::take_quit() { return detail::shortcut_take_quit(); }

std::vector<Shortcuts::Delivered> Shortcuts::delivered() { return detail::shortcut_delivered(); }

void Shortcuts::reset() { detail::shortcut_reset(); }

}  // namespace murmia::platform::probes
