/*
 * Holds a fixed table of Russian word pairs and turns it into ordinary replacement rules, so the
 * preset can run through the same matching code as rules a user wrote. The other functions copy a
 * rule list, or empty one and give up its storage.
 */
#include "text_replacements/replacement_rules.h"

#include <array>

namespace murmia::text_replacements {
namespace {

struct BuiltinRule {
  std::string_view from;
  std::string_view to;
};

// The polite forms of "you" capitalised; every rule is case-insensitive and has no alternatives.
constexpr std::array<BuiltinRule, 16> russian_formal{{
    {"вы", "Вы"},
    {"вас", "Вас"},
    {"вам", "Вам"},
    {"вами", "Вами"},
    {"ваш", "Ваш"},
    {"ваша", "Ваша"},
    {"ваше", "Ваше"},
    {"ваши", "Ваши"},
    {"вашего", "Вашего"},
    {"вашей", "Вашей"},
    {"вашему", "Вашему"},
    {"вашим", "Вашим"},
    {"вашем", "Вашем"},
    {"вашу", "Вашу"},
    {"ваших", "Ваших"},
    {"вашими", "Вашими"},
}};

}  // namespace

std::vector<TextReplacementRule> builtin_russian_formal_rules() {
  std::vector<TextReplacementRule> rules;
  rules.reserve(russian_formal.size());
  for (const BuiltinRule& r : russian_formal) {
    // The empty list is the alternatives and false means not case-sensitive, so "вы" and "ВЫ" both
    // become "Вы".
    rules.push_back(TextReplacementRule{std::string(r.from), {}, std::string(r.to), false});
  }
  return rules;
}

std::vector<TextReplacementRule> clone_replacement_rules(const std::vector<TextReplacementRule>& rules) {
  return rules;
}

// Swapping with an empty temporary releases the capacity as well, which clear() would keep.
void drop_replacement_rules(std::vector<TextReplacementRule>& rules) { std::vector<TextReplacementRule>().swap(rules); }

void drop_replacement_groups(std::vector<ReplacementGroup>& groups) { std::vector<ReplacementGroup>().swap(groups); }

}  // namespace murmia::text_replacements
