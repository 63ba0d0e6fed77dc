// A path as text for messages and logs.
#pragma once

#include <filesystem>
#include <string>

namespace murmia::platform {

// The path as UTF-8: bytes that are no valid UTF-8 (on Windows, UTF-16 that is not valid) are shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace murmia::platform
