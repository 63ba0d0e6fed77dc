/*
 * Simulates typing by appending key-downs to a text kept for each window. Keyboard::focus chooses
 * the receiving window and must come before send_input, or the records leave no text. One mutex
 * guards the focus and the texts, so a batch is never interleaved with another.
 */
#include "platform/input.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/testing/input_probe.h"

namespace murmia::platform {
namespace {

struct SimKeyboard {
  std::mutex mutex;
  Hwnd focused = 0;
  std::map<Hwnd, std::u16string> texts;
};

SimKeyboard& keyboard() {
  static auto* k = new SimKeyboard;  // outlives detached delivery threads at process end
  return *k;
}

}  // namespace

std::uint32_t send_input(std::span<const KeyInput> inputs) {
  auto& k = keyboard();
  std::lock_guard lock(k.mutex);
  for (const auto& input : inputs) {
    // Skipped records still count as accepted: a down and up of 'a' add one 'a' and answer 2.
    // Virtual keys other than return and tab add nothing either.
    if (input.key_up || k.focused == 0) continue;
    auto& text = k.texts[k.focused];
    if (input.vk == vk_return) {
      text += u'\n';
    } else if (input.vk == vk_tab) {
      text += u'\t';
    } else if (input.vk == 0) {
      text += input.unicode;
    }
  }
  return static_cast<std::uint32_t>(inputs.size());
}

namespace sim {

void Keyboard::focus(Hwnd window) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().focused = window;
}

std::u16string Keyboard::text(Hwnd window) {
  std::lock_guard lock(keyboard().mutex);
  auto found = keyboard().texts.find(window);
  return found == keyboard().texts.end() ? std::u16string{} : found->second;
}

void Keyboard::reset() {
  std::lock_guard lock(keyboard().mutex);
  keyboard().focused = 0;
  keyboard().texts.clear();
}

}  // namespace sim
}  // namespace murmia::platform
