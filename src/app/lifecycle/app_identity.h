// The program's display identity, read from a small document built into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murmia::lifecycle {

struct AppIdentity {
  std::string name;              // the display name: window title, tray tooltip, notification titles
  std::string local_build_name;  // kept; this build never displays it

  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// The built-in identity, parsed on the first call (concurrent first callers wait for it). A broken built-in
// document stops the process with "bundled application identity must be valid".
const AppIdentity& load_app_identity();

// One object with the texts "name" and "localBuildName" (each exactly once; other members skipped), then only
// whitespace. None for anything else.
std::optional<AppIdentity> parse_app_identity(std::string_view document);

}  // namespace murmia::lifecycle
