// Files only this user may read, for a setup program the updater writes before starting it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/io_error.h"

namespace murmia::platform {

// A new folder under the system's temporary folder, named `prefix` plus six random characters, that only this
// user can enter.
std::expected<std::filesystem::path, IoError> create_private_temp_folder(std::string_view prefix);
// Writes `bytes` to a file that must not exist yet (only this user may read, write and run it), flushes and closes
// it. The error names the step's system error.
std::expected<void, IoError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace murmia::platform
