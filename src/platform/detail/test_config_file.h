// The check of the file that `--test-config` names, with the system's own calls (each backend has its form).
#pragma once

#include <expected>
#include <string>

namespace murmia::platform::detail {

// Succeeds when `file` is a regular file of the user running the program that nobody else can write; else the
// reason, after "test config <file>" (": <system error>", " is not a regular file", " belongs to another user",
// " is writable by others").
std::expected<void, std::string> check_test_config_file(const std::string& file);

}  // namespace murmia::platform::detail
