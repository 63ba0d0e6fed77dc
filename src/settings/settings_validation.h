// The checks every stored, submitted, imported or reset settings record passes. They never change the record;
// the first failing check names the problem as RequestValidationFailed with a fixed English message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "settings_model/app_settings.h"

namespace murmia::settings {

// Retry limits, then microphone tuning, then the record checks.
Result<void> validate_settings(const AppSettings& settings);
Result<void> validate_retry_settings(const RetrySettings& retry);
Result<void> validate_mic_tune(const MicTune& tune);
// The record checks alone, without the retry and tuning checks (the retention preview runs only these).
Result<void> validate_settings_record(const AppSettings& settings);
// The message of the first faulty group or rule, if any.
std::optional<std::string> validate_text_replacements(const std::vector<ReplacementGroup>& groups);
bool validate_dynamics_config(const DynamicsConfig& config);

// The byte count a storage-limit text caps stored audio at: "500mb", or "<n>gb" with n from 1 to 17179869183
// (one leading "+" allowed); none for "unlimited" and every other text.
std::optional<std::uint64_t> parse_storage_limit(std::string_view text);

}  // namespace murmia::settings
