/*
 * Turns the test switch's configuration values into startup options and into a change of the
 * credential store. Both entry points succeed with defaults when there is no configuration, and
 * the first bad value ends the reading with an error text. The applying function runs the option
 * reading first, so a bad address or CA entry is reported before the store is replaced.
 */
#include "shell/test_control/test_seams.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/test_desk.h"
#include "platform/test_switch.h"

namespace murmia::shell {
namespace {

// An absent key counts as success and leaves `into` as it was, so the caller's default survives.
// `where` only prefixes the message: "provider_endpoints." with "openai_api_base" names the key
// "provider_endpoints.openai_api_base".
std::expected<void, std::string> read_text(const nlohmann::json& object, const char* key, std::string& into,
                                           const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  if (!found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::unexpected("test config: " + where + key + " must be a non-empty string");
  }
  into = found->get<std::string>();
  return {};
}

}  // namespace

std::expected<startup::ContextBuildOptions, std::string> context_options_from_test_switch() {
  startup::ContextBuildOptions options;
  const platform::TestConfig* config = platform::test_config();
  if (!config) return options;
  const auto& values = config->values;
  std::string ca;
  if (auto read = read_text(values, "ca_file", ca, ""); !read) return std::unexpected(read.error());
  // Empty here can only mean the key was absent, since read_text refuses an empty string.
  if (!ca.empty()) options.http_options.ca_file = ca;
  if (auto found = values.find("provider_endpoints"); found != values.end()) {
    if (!found->is_object()) return std::unexpected("test config: provider_endpoints must be an object");
    auto& endpoints = options.provider_endpoints;
    // The pointers lead into `options` itself, so each address given replaces its default in
    // place.
    for (auto [key, into] : {std::pair{"openrouter_api_base", &endpoints.openrouter_api_base},
                             std::pair{"openai_api_base", &endpoints.openai_api_base},
                             std::pair{"openrouter_site", &endpoints.openrouter_site}}) {
      if (auto read = read_text(*found, key, *into, "provider_endpoints."); !read) return std::unexpected(read.error());
    }
  }
  return options;
}

std::expected<void, std::string> apply_test_seams() {
  const platform::TestConfig* config = platform::test_config();
  if (!config) return {};
  // Read here for checking and for the log line below; the options themselves are dropped on
  // return.
  auto options = context_options_from_test_switch();
  if (!options) return std::unexpected(options.error());
  if (config->values.contains("provider_endpoints")) {
    log::warn("murmia_lib", "test switch: provider requests go to {}", options->provider_endpoints.openrouter_api_base);
  }
  auto found = config->values.find("credential_store");
  if (found == config->values.end()) return {};
  if (!found->is_string() || found->get_ref<const std::string&>() != "memory") {
    return std::unexpected("test config: credential_store must be \"memory\"");
  }
  platform::test_desk::use_memory_credentials();
  log::warn("murmia_lib", "test switch: keys are kept in memory only");
  return {};
}

}  // namespace murmia::shell
