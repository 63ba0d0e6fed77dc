// The keyboard input a test scripts in place of the system's answer (platform/testing/keyboard_probe.h): while a
// seam is installed, every SendInput call and key-state read goes through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/input.h"

namespace murmia::platform::win32 {

class InputSeam {
 public:
  virtual ~InputSeam() = default;
  // The call's answer; `system` hands records on to the system's SendInput and answers how many it took.
  virtual std::uint32_t send(std::span<const KeyInput> inputs,
                             const std::function<std::uint32_t(std::span<const KeyInput>)>& system) = 0;
  // A held key's state, or none to read the system's.
  virtual std::optional<std::int16_t> key_state(Vk key) = 0;
};
// Installed for good: a seam that lives as long as the process.
void install_input_seam(InputSeam* seam);

}  // namespace murmia::platform::win32
