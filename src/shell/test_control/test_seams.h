// What the test switch's configuration file may put in place of the program's own outside world: the provider
// addresses and the CA their certificates come from (a loopback stand-in's), and an in-memory credential store.
// Without the switch nothing here changes anything.
#pragma once

#include <expected>
#include <string>

#include "app/startup/context_build.h"

namespace murmia::shell {

// "ca_file", "provider_endpoints" {"openrouter_api_base", "openai_api_base", "openrouter_site"}; a key of the wrong
// type is an error text, and the program refuses to start rather than talk to a place the test did not mean.
std::expected<startup::ContextBuildOptions, std::string> context_options_from_test_switch();

// Checks the keys above and applies "credential_store": "memory", the in-memory store, so that no run touches a
// Secret Service that happens to answer (any other value is an error). Called once by main after the switch is
// read; an error text means the program does not start.
std::expected<void, std::string> apply_test_seams();

}  // namespace murmia::shell
