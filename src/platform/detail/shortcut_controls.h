// The global-shortcut service's armed faults, kept the same way by both backends (platform/testing/shortcut_probe.h
// arms them); the backend holds its own lock around every call. The program never arms one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace murmia::platform::detail {

enum class ShortcutCall : std::uint8_t { unregister_all, register_hotkey, module_handle, set_hook, unhook };

struct ShortcutFault {
  std::uint32_t code = 0;
  std::string text;
  int times = 0;
};

class ShortcutFaults {
 public:
  void arm(ShortcutCall call, ShortcutFault fault) { faults_[call] = std::move(fault); }
  // Takes one planned failure of the call.
  std::optional<ShortcutFault> take(ShortcutCall call) {
    auto found = faults_.find(call);
    if (found == faults_.end()) return std::nullopt;
    ShortcutFault fault = found->second;
    if (--found->second.times <= 0) faults_.erase(found);
    return fault;
  }
  void clear() { faults_.clear(); }

 private:
  std::map<ShortcutCall, ShortcutFault> faults_;
};

}  // namespace murmia::platform::detail
