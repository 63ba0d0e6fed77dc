// The program's test seams (manual clock, file-system faults, simulated devices, provider base addresses, a test
// CA) are reachable only when the program was started with `--test-config <file>`. Nothing else turns them on,
// and none of them weakens a check.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmia::platform {

struct TestConfig {
  std::filesystem::path file;
  nlohmann::json values = nlohmann::json::object();
};

// Looks for "--test-config <file>" (or "--test-config=<file>") in the arguments. The file must be a regular
// file owned by the user running the program that nobody else can write, and hold one JSON object.
// No switch: an empty optional. A switch with a bad file: an error text; the program refuses to start.
std::expected<std::optional<TestConfig>, std::string> read_test_switch(std::span<const std::string> args);

// Installs the configuration for this process (done once by main).
void set_test_config(TestConfig config);
// The installed configuration, or null when the switch is off.
const TestConfig* test_config();
inline bool test_switch_on() { return test_config() != nullptr; }

// The arguments without the switch and its value.
std::vector<std::string> strip_test_switch(std::span<const std::string> args);

}  // namespace murmia::platform
