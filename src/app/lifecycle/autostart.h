// Start with Windows: keeps the logon entry in line with the setting startWithWindows and removes the current
// user's older entries that start the program under another name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "platform/app.h"

namespace murmia::lifecycle {

inline constexpr std::string_view autostart_argument = "--autostart";

// One value of the current user's Run key as the clean-up reads it.
struct RunValue {
  std::u16string raw_name;  // as the registry holds it, for the deletion
  std::string name;
  std::string data;  // text; invalid units as U+FFFD, trailing NULs removed, REG_MULTI_SZ strings joined by "\n"
};

// Switches the autostart service (managed on the application as platform::Autostart) on or off and checks that
// the change took effect; then removes stale entries. Runs on the caller's thread and takes no lock. A change that
// did not take effect is StorageFailed ("autostart was not enabled" / "autostart was not disabled"), and then
// nothing is cleaned up.
Result<void> sync_autostart(const platform::AppHandle& app, bool enabled);

// The values whose name is not exactly `own_entry_name` and whose data, ASCII-lowercased, holds the token
// "murmia.exe" (a token: a maximal run of ASCII letters, digits and "."), in the order given.
std::vector<RunValue> find_stale_autostart_values(const std::vector<RunValue>& values, std::string_view own_entry_name);

}  // namespace murmia::lifecycle
