// Where a Linux manual run mirrors the logon entry: the XDG autostart folder.
#include "platform/autostart.h"

#include "platform/os.h"

namespace murmia::platform {

std::optional<std::filesystem::path> xdg_autostart_dir() {
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty()) {
    return std::filesystem::path(*config) / "autostart";
  }
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config/autostart";
  return std::nullopt;
}

}  // namespace murmia::platform
