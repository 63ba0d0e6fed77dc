// The keyboard's test controls on the simulated desktop: its own keyboard.
#include "platform/testing/keyboard_probe.h"

#include <utility>

#include "platform/sim/input_probe.h"

namespace murmia::platform::probes {

// The function runs while the keyboard's lock is held, so it must not call back into these
// controls; a result above the number sent is cut to that number.
void KeyboardScript::set_acceptance(std::function<std::uint32_t(std::size_t, std::uint32_t)> acceptance) {
  sim::Keyboard::set_acceptance(std::move(acceptance));
}

void KeyboardScript::set_call_cost(std::function<Duration(std::size_t)> cost) {
  sim::Keyboard::set_call_cost(std::move(cost));
}

void KeyboardScript::on_call(std::function<void(std::size_t)> hook) { sim::Keyboard::on_call(std::move(hook)); }

std::vector<std::vector<KeyInput>> KeyboardScript::calls() { return sim::Keyboard::calls(); }

std::set<std::uint32_t> KeyboardScript::keys_down() { return sim::Keyboard::keys_down(); }

void KeyboardScript::hold(Vk key, Instant from, Instant until) { sim::Keyboard::hold(key, from, until); }

// Also puts the call count back to 0, so the next call is index 0 for functions installed
// afterwards.
void KeyboardScript::reset() { sim::Keyboard::reset(); }

}  // namespace murmia::platform::probes
