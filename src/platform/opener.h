// Opening folders in the file manager and addresses in the default browser. The system opener starts
// "xdg-open" with the target as its one argument (an argument vector, never a shell command line, so a path or
// address is never read as shell text) and does not wait for it. A started opener is success: what the file
// manager or browser does then is never reported back.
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

}  // namespace murmia::platform
