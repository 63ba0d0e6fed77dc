// The choice of how a setup program is started, and the launches recorded for the tests; the starts themselves
// are the backend's (platform/detail/installer_backend.h).
#include "platform/installer_launch.h"

#include <mutex>

#include "platform/detail/installer_backend.h"

namespace murmia::platform {
namespace {

// Guards `recorded`, which launch_installer appends to and recorded_installer_launches copies.
std::mutex recorded_mutex;
std::vector<InstallerLaunch> recorded;

}  // namespace

std::expected<void, std::string> launch_installer(const InstallerLaunch& launch, const TestConfig* test) {
  if (!test) return detail::shell_open_installer(launch);
  const auto found = test->values.find("installer_launch");
  if (found != test->values.end() && found->is_string() && found->get<std::string>() == "shell") {
    return detail::shell_open_installer(launch);
  }
  // A missing setting counts as "record", so a test configuration that says nothing starts no
  // program and still reports success.
  if (found == test->values.end() || (found->is_string() && found->get<std::string>() == "record")) {
    std::lock_guard lock(recorded_mutex);
    recorded.push_back(launch);
    return {};
  }
  std::vector<std::string> argv;
  if (found->is_array()) {
    for (const auto& part : *found) {
      if (!part.is_string()) {
        // One element that is not a text voids the whole command, so a partly read one is never
        // started: ["run", 1] ends as an empty vector.
        argv.clear();
        break;
      }
      argv.push_back(part.get<std::string>());
    }
  }
  // Tested before the file is appended, since afterwards the vector could not be empty. Other
  // texts, other types and an empty array all end here.
  if (argv.empty()) return std::unexpected(std::string("no application is associated with the installer"));
  argv.push_back(launch.file);
  argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
  return detail::start_installer_command(argv);
}

std::vector<InstallerLaunch> recorded_installer_launches() {
  std::lock_guard lock(recorded_mutex);
  return recorded;
}

}  // namespace murmia::platform
