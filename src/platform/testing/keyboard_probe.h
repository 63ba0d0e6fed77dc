// The keyboard input as a test scripts it, on every backend: how many records each SendInput call accepts, what
// each call costs on the installed clock, what runs between two calls, the calls' records, the injected keys still
// down, and physical keys held for a while. The simulated keyboard answers from its own state; the Windows one
// passes the accepted records on to the system's SendInput and answers the held keys before the system's key
// state, from the first call of a control here on. The program never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/input.h"

namespace murmia::platform::probes {

class KeyboardScript {
 public:
  // How many records a SendInput call accepts: given the call's index (from 0) and the number sent. Unset: all.
  static void set_acceptance(std::function<std::uint32_t(std::size_t call, std::uint32_t sent)> acceptance);
  // How long each call takes, slept on the installed clock before the records are taken.
  static void set_call_cost(std::function<Duration(std::size_t call)> cost);
  // Runs after each call (once what it typed has arrived), to change the desktop between two calls.
  static void on_call(std::function<void(std::size_t call)> hook);
  // The records of the SendInput calls since the last reset, in call order (the first ones only, while they
  // number at most 65536 records in all).
  static std::vector<std::vector<KeyInput>> calls();
  // Keys whose injected key-down has had no key-up yet: a virtual key as itself, a Unicode unit as 0x10000 + unit.
  static std::set<std::uint32_t> keys_down();
  // The physical key is held from `from` until just before `until` on the installed clock.
  static void hold(Vk key, Instant from, Instant until);
  // Forgets every script, call and held key (the simulated keyboard also its texts and layout).
  static void reset();
};

}  // namespace murmia::platform::probes
