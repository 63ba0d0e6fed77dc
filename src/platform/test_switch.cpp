/*
 * Finds the test switch among the program's arguments, loads the JSON object its file holds, and
 * keeps one configuration for the process. Reading and installing are separate steps:
 * read_test_switch only returns the configuration, and test_config answers null until
 * set_test_config has been given it. strip_test_switch recognises the same two spellings, so the
 * rest of the program can parse its arguments without them.
 */
#include "platform/test_switch.h"

#include <memory>

#include "platform/detail/test_config_file.h"
#include "platform/fs.h"
#include "platform/outside_json.h"

namespace murmia::platform {
namespace {

constexpr std::string_view switch_name = "--test-config";
std::unique_ptr<TestConfig> installed;

// `present` separates an absent switch from one that lacks its value, since both return an empty
// optional. The search starts at 1 to pass over the program name, and the first occurrence wins.
std::optional<std::string> switch_value(std::span<const std::string> args, bool& present) {
  present = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == switch_name) {
      present = true;
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (args[i].rfind(std::string(switch_name) + "=", 0) == 0) {
      present = true;
      // "--test-config=a.json" gives "a.json"; "--test-config=" gives an empty string, which
      // read_test_switch refuses.
      return args[i].substr(switch_name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<TestConfig>, std::string> read_test_switch(std::span<const std::string> args) {
  bool present = false;
  auto value = switch_value(args, present);
  if (!present) return std::optional<TestConfig>{};
  if (!value || value->empty()) return std::unexpected(std::string("--test-config needs a file"));

  if (auto checked = detail::check_test_config_file(*value); !checked) {
    return std::unexpected("test config " + *value + checked.error());
  }

  auto text = sys_fs().read_at_most(*value, 1 << 20);
  if (!text) return std::unexpected("test config " + *value + ": " + text.error().text);
  auto parsed = platform::parse_outside_json(*text);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected("test config " + *value + " is not a JSON object");
  }
  return std::optional<TestConfig>(TestConfig{*value, std::move(parsed)});
}

// Replacing the configuration destroys the previous one, so pointers obtained earlier from
// test_config end here.
void set_test_config(TestConfig config) { installed = std::make_unique<TestConfig>(std::move(config)); }

const TestConfig* test_config() { return installed.get(); }

std::vector<std::string> strip_test_switch(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == switch_name) {
      // Skips the value too; when the switch is the last argument, the index just passes the end
      // and the loop stops.
      ++i;
      continue;
    }
    if (i > 0 && args[i].rfind(std::string(switch_name) + "=", 0) == 0) continue;
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace murmia::platform
