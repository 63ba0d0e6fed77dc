// The registry's test controls that each backend answers (platform/testing/registry_probe.h forwards to them). The
// simulation keeps its hives in memory; the Windows backend, once a test has called one of these, roots both hives
// in a key of its own under HKEY_CURRENT_USER and fails the calls the test armed. The program never calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace murmia::platform::detail {

struct RegistryOpen {
  Hive hive;
  std::u16string key;
  std::uint32_t access;
};

void registry_set_value(Hive hive, std::u16string_view key, RegValue value);
std::vector<RegValue> registry_values(Hive hive, std::u16string_view key);
bool registry_key_exists(Hive hive, std::u16string_view key);
void registry_delete_key(Hive hive, std::u16string_view key);
void registry_fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code, std::size_t passing);
void registry_fail_call(std::string call, std::u16string name, LStatus code);
std::vector<RegistryOpen> registry_opens();
void registry_reset();

}  // namespace murmia::platform::detail
