// The replacement engine on real texts, the built-in preset and the rule-list reader.
#include "text_replacements/text_replacements.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "text_replacements/replacement_rules.h"

namespace murmia::text_replacements {
namespace {

using murmia::testing::LogCapture;
using settings::ReplacementGroup;
using settings::TextReplacementRule;
using settings::TextReplacementSettings;

// Puts the rules, in the given order, into a single enabled group without a preset, so a test sees
// just their effect.
TextReplacementSettings with_rules(std::vector<TextReplacementRule> rules) {
  TextReplacementSettings s;
  s.enabled = true;
  ReplacementGroup g;
  g.id = "custom";
  g.enabled = true;
  g.rules = std::move(rules);
  s.groups.push_back(std::move(g));
  return s;
}

// Selects the preset by `preset_id`. The group's own rule would turn each "Вы" into "IGNORED", so
// its use would show in the expected texts.
TextReplacementSettings russian_formal() {
  TextReplacementSettings s;
  s.enabled = true;
  ReplacementGroup g;
  g.id = "system-russian-formal";
  g.enabled = true;
  g.preset_id = "russian-formal";
  g.rules = {{"Вы", {}, "IGNORED", true}};  // a preset group's own rules are not used
  s.groups.push_back(std::move(g));
  return s;
}

// The preset matches whole words in any case and writes its own spelling, so "ВЫ" becomes "Вы". A
// neighbouring letter, digit or underscore blocks a match: "выход", "вы2" and "вы_" stay, while
// brackets and full stops do not block it.
TEST(TextReplacements, RussianFormalPreset) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"вы пишете вам, а не выход", "Вы пишете Вам, а не выход"},
      {"ВЫ и вЫ", "Вы и Вы"},
      {"вы2 вы_ вывы", "вы2 вы_ вывы"},
      {"(вы) вы.", "(Вы) Вы."},
      {"с вашими и ваших, вашему", "с Вашими и Ваших, Вашему"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_text_replacements(c.in, russian_formal()), c.out) << c.in;
}

TEST(TextReplacements, MatchingRules) {
  struct Case {
    std::string name;
    TextReplacementRule rule;
    std::string in, out;
  };
  // Each rule lists its main term, further terms, the replacement and whether case counts. In "New
  // York City", "New York" matches at 0 and the search resumes at 8, past the start of "York City"
  // at 4, which leaves "NYC City". In "baa aa", the "aa" at 1 is rejected for the "b" before it,
  // and the one at 4 is replaced. The term " to " matches between "go" and "it" although letters
  // touch it, because its own edges are spaces.
  const std::vector<Case> cases = {
      {"case sensitive", {"Вы", {}, "ВЫ", true}, "вы Вы", "вы ВЫ"},
      {"longer match wins at one start", {"e", {"e-mail"}, "EMAIL", false}, "e-mail me", "EMAIL me"},
      {"leftmost match, no overlap", {"New York", {"York City"}, "NYC", false}, "New York City", "NYC City"},
      {"literal replacement text", {"x", {}, "$1\\n", false}, "a x b", "a $1\\n b"},
      {"meta characters are literal", {"a.b (c)", {}, "ok", false}, "a.b (c) axb (c)", "ok axb (c)"},
      {"blank term does nothing", {"  ", {"", " \t"}, "_", false}, "a  b", "a  b"},
      {"empty to deletes", {"um", {}, "", false}, "um, hello um", ", hello "},
      {"rejected match lets an inner one be found", {"aa", {}, "X", false}, "baa aa", "baa X"},
      {"simple case folding (Kelvin sign)", {"k", {}, "K", false}, "\u212A k", "K K"},
      {"surrounding spaces of a term are kept", {" to ", {}, "-", false}, "go to it; to ;", "go to it;-;"},
      {"alphabetic symbols are word characters", {"a", {}, "X", false}, "\u24B6a a", "\u24B6a X"},
      {"marks are word characters", {"e", {}, "X", false}, "e\u0301 e", "e\u0301 X"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_text_replacements(c.in, with_rules({c.rule})), c.out) << c.name;
}

// The first group turns "a" into "b" and the last turns that into "c", so each group works on the
// text left by the one before. Had the disabled group run, "b" would have become "z" and the last
// group would have found nothing.
TEST(TextReplacements, GroupsChainAndDisabledStepsDoNothing) {
  auto s = with_rules({{"a", {}, "b", false}});
  ReplacementGroup off;
  off.enabled = false;
  off.rules = {{"b", {}, "z", false}};
  s.groups.push_back(off);
  ReplacementGroup second;
  second.enabled = true;
  second.rules = {{"b", {}, "c", false}};
  s.groups.push_back(second);
  EXPECT_EQ(apply_text_replacements("a", s), "c");

  // With the whole feature off, not even the size check may speak up: an oversized text comes back
  // without a log message.
  s.enabled = false;
  LogCapture capture;
  const std::string huge(replacement_size_limit + 1, 'a');
  EXPECT_EQ(apply_text_replacements(huge, s), huge);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(TextReplacements, SizeLimits) {
  LogCapture capture;
  // A transcript over the limit is kept whole; exactly the limit is processed.
  const std::string over(replacement_size_limit + 1, 'a');
  EXPECT_EQ(apply_text_replacements(over, with_rules({{"a", {}, "b", false}})), over);
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "text replacement skipped because the transcript exceeds the size limit");

  // A single "a" followed by spaces, so there is a word to match; a text of nothing but "a" would
  // be one long word. The replacement has the same length, which keeps the result exactly at the
  // limit.
  std::string exact(replacement_size_limit, ' ');
  exact.replace(0, 1, "a");
  const auto done = apply_text_replacements(exact, with_rules({{"a", {}, "b", false}}));
  EXPECT_EQ(done.substr(0, 2), "b ");
  EXPECT_EQ(done.size(), replacement_size_limit);

  // A rule that would grow the text past the limit is skipped; the next rule still runs.
  capture.clear();
  // 1,000 words of 20,000 characters each would come to some 20 million bytes. The first rule must
  // be dropped as a whole: the second still finds every "w", and the result keeps the 2,000 bytes
  // of the input.
  std::string words;
  for (int i = 0; i < 1000; ++i) words += "w ";
  const auto result =
      apply_text_replacements(words, with_rules({{"w", {}, std::string(20'000, 'x'), false}, {"w", {}, "v", false}}));
  EXPECT_EQ(result.substr(0, 4), "v v ");
  EXPECT_EQ(result.size(), words.size());
  messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "text replacement rule skipped because it exceeds the size limit");
}

// Besides letters, digits and the underscore, the class takes in combining marks, the zero-width
// joiner, circled letters and non-Latin digits. The no-break space is outside it, like other
// spaces. These answers decide where a term may match.
TEST(WordChars, UnicodeWordClass) {
  for (char32_t c : {U'a', U'Я', U'5', U'_', U'\u0301', U'\u200D', U'\u24B6', U'\u0663'})
    EXPECT_TRUE(is_word_char(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U' ', U',', U'-', U'(', U'\u00A0', U'€', U'!'})
    EXPECT_FALSE(is_word_char(c)) << static_cast<std::uint32_t>(c);
}

TEST(BuiltinPreset, HoldsTheSixteenRulesInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"вы", "Вы"},         {"вас", "Вас"},     {"вам", "Вам"},       {"вами", "Вами"},
      {"ваш", "Ваш"},       {"ваша", "Ваша"},   {"ваше", "Ваше"},     {"ваши", "Ваши"},
      {"вашего", "Вашего"}, {"вашей", "Вашей"}, {"вашему", "Вашему"}, {"вашим", "Вашим"},
      {"вашем", "Вашем"},   {"вашу", "Вашу"},   {"ваших", "Ваших"},   {"вашими", "Вашими"}};
  const auto rules = builtin_russian_formal_rules();
  // Fatal, because the loop below indexes `expected` by the position in `rules`.
  ASSERT_EQ(rules.size(), expected.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Compares whole rules, so a preset rule that gained a further term or became case sensitive
    // fails here too.
    EXPECT_EQ(rules[i], (TextReplacementRule{expected[i].first, {}, expected[i].second, false})) << i;
  }
}

}  // namespace
}  // namespace murmia::text_replacements
