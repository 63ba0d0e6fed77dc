// Symbolic links made by a test, where the file system can hold them.
#pragma once

#include <filesystem>

namespace murmia::testing {

// Makes `link` a symbolic link to `target` (a folder link when `target` is a folder). False when this system
// makes no links here: Wine has none, and Windows makes them only with developer mode or the privilege. On
// Linux a failure throws, as std::filesystem does.
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link);

// The text a test that needs links gives GTEST_SKIP when make_link answered false.
inline constexpr const char* no_links_here = "this file system makes no symbolic links here";

}  // namespace murmia::testing
