// Test controls of the simulated keyboard input. The program never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/input.h"

namespace murmia::platform::sim {

class Keyboard {
 public:
  // Gives the window the keyboard focus (and its root the foreground), so its control receives the input.
  static void focus(Hwnd window);
  // The text of the window's control: what was typed into it so far, or what a test put there.
  static std::u16string text(Hwnd window);
  static void set_text(Hwnd window, std::u16string text);

  // The layout virtual keys other than Enter and Tab are read with: the US one (the comma key types ",") or the
  // Russian one (the comma key types "б").
  enum class Layout : std::uint8_t { us, russian };
  static void set_layout(Layout layout);
  static Layout layout();

  // The physical key is held from `from` until just before `until` on the installed clock.
  static void hold(Vk key, Instant from, Instant until);

  // How many records a SendInput call accepts: given the call's index (from 0) and the number sent. Unset: all.
  static void set_acceptance(std::function<std::uint32_t(std::size_t call, std::uint32_t sent)> acceptance);
  // How long each call takes, slept on the installed clock before the records are taken.
  static void set_call_cost(std::function<Duration(std::size_t call)> cost);
  // Runs after each call (outside the keyboard's lock), to change the desktop between two calls.
  static void on_call(std::function<void(std::size_t call)> hook);
  // The records of the SendInput calls, in call order: the first calls only, while their records number at most
  // kept_call_records in all (later calls are still typed, but not kept).
  static constexpr std::size_t kept_call_records = 1 << 16;
  static std::vector<std::vector<KeyInput>> calls();
  // Keys whose injected key-down has had no key-up yet: a virtual key as itself, a Unicode unit as 0x10000 + unit.
  static std::set<std::uint32_t> keys_down();

  static void reset();
};

}  // namespace murmia::platform::sim
