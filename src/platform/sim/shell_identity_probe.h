// Test control of the simulated shell's identity. The program never includes this.
#pragma once

#include <optional>
#include <string>

namespace murmia::platform::sim {

// The process's explicit application user model id as the shell holds it; none until one is set.
std::optional<std::u16string> explicit_app_user_model_id();

}  // namespace murmia::platform::sim
