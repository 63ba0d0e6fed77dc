// Opening folders in the file manager and addresses in the default browser. Only an existing folder and an http or
// https address are opened; anything else (a file, a program, another scheme) is refused before the desktop sees
// it. On Linux the system opener starts "xdg-open" with the target as its one argument (an argument vector, never
// a shell command line, so a path or address is never read as shell text); on Windows it is the shell's "open"
// (ShellExecuteExW). Neither waits: a started opener is success, and what the file manager or browser does then is
// never reported back.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace murmia::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Fails with the opener's text.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& folder) = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// The desktop's opener; without "xdg-open" on the search path every call fails with "xdg-open not found".
std::shared_ptr<Opener> system_opener();

// The system openers' checks: the folder exists and is a folder; the address is http or https (any case) with a
// host part and holds no control characters or blanks. Each fails with the text the opener answers.
std::expected<void, std::string> check_openable_folder(const std::filesystem::path& folder);
std::expected<void, std::string> check_openable_url(std::string_view url);

}  // namespace murmia::platform
