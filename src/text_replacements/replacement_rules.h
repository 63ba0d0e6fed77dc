// The built-in replacement preset and the helpers for rule lists. Rule lists are read from JSON by the settings
// readers (settings/settings_decoder.h), one reader for the settings file, imports and command arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings_model/app_settings.h"

namespace murmia::text_replacements {

using settings::ReplacementGroup;
using settings::TextReplacementRule;

inline constexpr std::string_view russian_formal_preset_id = "russian-formal";

// The 16 rules of "russian-formal", in their fixed order.
std::vector<TextReplacementRule> builtin_russian_formal_rules();

std::vector<TextReplacementRule> clone_replacement_rules(const std::vector<TextReplacementRule>& rules);
void drop_replacement_rules(std::vector<TextReplacementRule>& rules);
void drop_replacement_groups(std::vector<ReplacementGroup>& groups);

}  // namespace murmia::text_replacements
