// What the system openers accept, the same on every system.
#include "platform/opener.h"

#include <system_error>

#include "platform/text.h"

namespace murmia::platform {

std::expected<void, std::string> check_openable_folder(const std::filesystem::path& folder) {
  // The error-code overload reports a failed lookup as false instead of throwing, so such a path
  // gets the same text as a missing one.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(std::string("the folder does not exist"));
  return {};
}

std::expected<void, std::string> check_openable_url(std::string_view url) {
  const auto refused = [] { return std::unexpected(std::string("only web addresses (http, https) can be opened")); };
  std::string_view rest;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (url.size() >= scheme.size() && equals_ignoring_ascii_case(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  if (rest.empty() || rest.front() == '/') return refused();
  // Unsigned, so bytes from 0x80 up are not negative and pass the control check.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return refused();
  }
  return {};
}

}  // namespace murmia::platform
