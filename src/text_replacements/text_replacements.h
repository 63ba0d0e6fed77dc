// Rewrites a transcript with the user's replacement rules: fixed words or phrases become other text, whole
// words only. A pure function of the transcript and the settings; it never fails, and it keeps the text as it
// is when a size limit would be passed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings_model/app_settings.h"

namespace murmia::text_replacements {

inline constexpr std::size_t replacement_size_limit = 16'777'216;  // bytes of UTF-8

// One search term compiled as a literal (PCRE2, UTF and UCP; simple case folding unless case-sensitive).
class CompiledTerm {
 public:
  CompiledTerm(CompiledTerm&&) noexcept;
  CompiledTerm& operator=(CompiledTerm&&) noexcept;
  ~CompiledTerm();

  // The next match at or after `start` as [begin, end) byte positions, whole word or not.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t start) const;

  struct Impl;

 private:
  friend std::vector<CompiledTerm> compile_replacement_pattern(const settings::TextReplacementRule& rule);
  explicit CompiledTerm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The rule's usable terms (from, then its alternatives; empty or blank ones skipped), compiled in order.
std::vector<CompiledTerm> compile_replacement_pattern(const settings::TextReplacementRule& rule);

// The next match whose neighbours on both sides are not word characters. `text` must be valid UTF-8.
std::optional<std::pair<std::size_t, std::size_t>> find_whole_word_match(const CompiledTerm& term,
                                                                         std::string_view text, std::size_t start);

// Unicode word characters: Alphabetic, Mark, Decimal_Number, Connector_Punctuation and Join_Control.
bool is_word_char(char32_t c);

// Applies every enabled group's rules in order; a group naming the preset "russian-formal" uses the built-in
// rules instead of its own.
std::string apply_text_replacements(std::string transcript, const settings::TextReplacementSettings& settings);

}  // namespace murmia::text_replacements
