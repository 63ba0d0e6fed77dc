// The two ways a backend starts a setup program (platform/installer_launch.h, whose face chooses between them and
// records the launches of the tests).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/installer_launch.h"

namespace murmia::platform::detail {

// The shell's "open" of the setup program with its arguments, shown normally; the failure's text.
std::expected<void, std::string> shell_open_installer(const InstallerLaunch& launch);
// Starts `argv` (the program first) as a process of its own, without waiting for it and without a shell.
std::expected<void, std::string> start_installer_command(const std::vector<std::string>& argv);

}  // namespace murmia::platform::detail
