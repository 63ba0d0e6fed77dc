// The built-in replacement preset and the JSON reader of rule lists. The preset is kept as JSON text in the
// same record format as the settings file's rule lists and read with the same reader, so the two can never
// drift apart. The settings reader uses `deserialize_text_replacement_rule` for the stored rule lists.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.h"

namespace murmia::text_replacements {

using settings::ReplacementGroup;
using settings::TextReplacementRule;

inline constexpr std::string_view russian_formal_preset_id = "russian-formal";

// The preset's stored text: a JSON array of {"from", "to", "caseSensitive"} objects.
std::string_view builtin_russian_formal_json();
// The 16 rules of "russian-formal", read from their JSON text on every call.
std::vector<TextReplacementRule> builtin_russian_formal_rules();

// A rule list reader's failure, worded as the JSON reader words it ("... at line L column C").
struct RuleReadError {
  std::string message;
};

// Reads the rule list that starts at `*pos` in `text` (after white space) and leaves `*pos` just past it. Rules
// are objects with "from", "alternatives", "to" and "caseSensitive", or arrays in that order.
std::expected<std::vector<TextReplacementRule>, RuleReadError> deserialize_text_replacement_rule(std::string_view text,
                                                                                                 std::size_t* pos);
// The whole text must be one rule list, with only white space after it.
std::expected<std::vector<TextReplacementRule>, RuleReadError> read_rule_list(std::string_view text);

std::vector<TextReplacementRule> clone_replacement_rules(const std::vector<TextReplacementRule>& rules);
void drop_replacement_rules(std::vector<TextReplacementRule>& rules);
void drop_replacement_groups(std::vector<ReplacementGroup>& groups);

}  // namespace murmia::text_replacements
