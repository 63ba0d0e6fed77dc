// The framework's start-with-Windows service: the program's logon entry, kept under the package name with the
// service's arguments. It writes only the current user's Run and StartupApproved\Run values: a machine-wide entry
// would start a per-user program, from a folder its user can write, at every user's logon. is_enabled reads the
// current user's and the machine-wide Run keys, so an entry left in either counts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmia::platform {

class Autostart {
 public:
  // `mirror_dir`: a folder (the XDG autostart folder of a manual run) that also gets "<name>.desktop", the real
  // logon start on Linux; none in tests.
  Autostart(std::string name, std::filesystem::path exe, std::vector<std::string> args,
            std::optional<std::filesystem::path> mirror_dir = std::nullopt);

  std::expected<void, std::string> enable();
  std::expected<void, std::string> disable();
  // A registry error while looking is an error, not a no.
  std::expected<bool, std::string> is_enabled();

  // The Run value's command: the executable's path in quotation marks (a path with blanks must never be read as a
  // shorter program path), then the arguments, each separated by one blank.
  std::string command() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> mirror_dir_;
};

// The XDG autostart folder of a Linux manual run: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart. None on
// Windows, which starts the program from the Run value alone.
std::optional<std::filesystem::path> xdg_autostart_dir();

}  // namespace murmia::platform
