// Starting a downloaded setup program: on Windows the shell's "open" of the file, shown normally, with its
// arguments. The simulated system cannot run a Windows setup program, so there every such launch answers "no
// application is associated with the installer". With the test switch, the test configuration's
// "installer_launch" decides: "record" (the default) keeps the launch for the test to read; "shell" starts it as
// without the switch (a test that runs the real setup program under Wine); an array of texts is a command that is
// started at once, not waited for, with the launch's file and arguments after its own (an argument vector; no
// shell is involved). Any other value starts nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_switch.h"

namespace murmia::platform {

struct InstallerLaunch {
  std::string file;
  std::vector<std::string> arguments;
  friend bool operator==(const InstallerLaunch&, const InstallerLaunch&) = default;
};

// Succeeds when the setup program was started; else the launch failure's text.
std::expected<void, std::string> launch_installer(const InstallerLaunch& launch,
                                                  const TestConfig* test = test_config());

// The folder where the setup programs the updater downloaded may still lie from earlier updates, for their
// clean-up: the system's temporary folder on Windows; none on the simulated system, which runs no setup program
// (so its folders are never an earlier update's).
std::optional<std::filesystem::path> earlier_setup_programs_folder();

// The launches recorded so far, oldest first.
std::vector<InstallerLaunch> recorded_installer_launches();

}  // namespace murmia::platform
