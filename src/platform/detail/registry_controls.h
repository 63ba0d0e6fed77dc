// The registry's test controls that each backend answers (platform/testing/registry_probe.h forwards to them). The
// simulation keeps its hives in memory; the Windows backend, once a test has called one of these, roots both hives
// in a key of its own under HKEY_CURRENT_USER and fails the calls the test armed. The program never calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The faults a test armed and the openings it can read back, kept the same way by both backends; the backend holds
// its own lock around every call.
class RegistryFaults {
 public:
  void fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code, std::size_t passing) {
    open_faults_.push_back({hive, std::u16string(key), access, code, passing});
  }
  void fail_call(std::string call, std::u16string name, LStatus code) {
    call_faults_.push_back({std::move(call), std::move(name), code});
  }
  // Records the opening and answers the first fault armed for it (an access of 0 matches any) once its passing
  // openings are used up.
  std::optional<LStatus> opening(Hive hive, std::u16string_view key, std::uint32_t access) {
    opens_.push_back({hive, std::u16string(key), access});
    for (auto& f : open_faults_) {
      if (f.hive != hive || f.key != key || (f.access != 0 && f.access != access)) continue;
      if (f.passing > 0) {
        --f.passing;
        continue;
      }
      return f.code;
    }
    return std::nullopt;
  }
  // The fault armed for a call ("enum", "query", "set", "delete") on a value name (an empty name matches any).
  std::optional<LStatus> call_fault(std::string_view call, std::u16string_view name) const {
    for (const auto& f : call_faults_) {
      if (f.call == call && (f.name.empty() || f.name == name)) return f.code;
    }
    return std::nullopt;
  }
  const std::vector<RegistryOpen>& opens() const { return opens_; }
  void clear() {
    open_faults_.clear();
    call_faults_.clear();
    opens_.clear();
  }

 private:
  struct OpenFault {
    Hive hive;
    std::u16string key;
    std::uint32_t access;
    LStatus code;
    std::size_t passing;
  };
  struct CallFault {
    std::string call;
    std::u16string name;
    LStatus code;
  };
  std::vector<OpenFault> open_faults_;
  std::vector<CallFault> call_faults_;
  std::vector<RegistryOpen> opens_;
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
