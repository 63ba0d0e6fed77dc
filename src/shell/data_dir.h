// The per-user data folder: "Murmia" in the roaming application-data folder (APPDATA when it is set and valid
// UTF-8, else the parent of the framework's own folder for the program), with an older "com.murmia.desktop"
// moved into its place when only that one exists.
#pragma once

#include <filesystem>

#include "core/app_error.h"

namespace murmia::shell {

inline constexpr std::string_view data_folder_name = "Murmia";
inline constexpr std::string_view legacy_data_folder_name = "com.murmia.desktop";

// The folder the data folders live in.
Result<std::filesystem::path> resolve_base_dir();
// Not created here; a failed move of the legacy folder runs this run on the legacy folder, silently.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace murmia::shell
