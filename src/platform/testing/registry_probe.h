// Test controls of the registry, answered by both backends: values planted with raw names and bytes, the keys'
// values read back, faults of an opening or a call, and the openings seen. The simulation answers from its hives in
// memory; on Windows the backend's calls go to the real registry, with both hives rooted in a key of the test
// process's own under HKEY_CURRENT_USER (removed when the process ends), and the faults are armed in front of the
// system's calls. The program never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/registry_controls.h"
#include "platform/registry.h"

namespace murmia::platform::probes {

class Registry {
 public:
  // Plants a value with raw name and bytes (the key is created when missing).
  static void set_value(Hive hive, std::u16string_view key, RegValue value);
  // A text value as the system stores it: UTF-16 little-endian with its terminating NUL.
  static RegValue text_value(std::u16string name, std::string_view text, std::uint32_t type = reg::sz);
  // The key's values in the order the registry lists them; empty for a missing key.
  static std::vector<RegValue> values(Hive hive, std::u16string_view key);
  static bool key_exists(Hive hive, std::u16string_view key);
  static void delete_key(Hive hive, std::u16string_view key);
  // Opening the key with exactly `access` fails with `code` (any access when `access` is 0), after the first
  // `passing` such openings went through.
  static void fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code,
                        std::size_t passing = 0);
  // The call ("enum", "query", "set", "delete") on the value name fails with `code` (any name when empty).
  static void fail_call(std::string call, std::u16string name, LStatus code);
  // Every open so far: hive, key, access.
  using Open = detail::RegistryOpen;
  static std::vector<Open> opens();
  // Back to the defaults: both hives with empty Run and StartupApproved\Run keys, no faults.
  static void reset();
};

}  // namespace murmia::platform::probes
