/*
 * Runs a transcript through the enabled rule groups, each rule working on the text the one before
 * it left. A rule's terms are compiled to literal PCRE2 patterns, raw matches are narrowed to
 * whole words with ICU character properties, and the winners among competing terms are spliced
 * into a new string. The transcript's size and UTF-8 form are checked once at the entry, because
 * the decoding helpers and the matcher do no validation of their own. Positions are byte offsets
 * throughout.
 */
#include "text_replacements/text_replacements.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include "platform/log.h"
#include "platform/text.h"
#include "text_replacements/replacement_rules.h"

namespace murmia::text_replacements {
namespace {

constexpr std::string_view log_target = "murmia_lib::text_replacements";

// Decodes the code point that starts at `i` of valid UTF-8; `len` gets its byte length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  // The lead byte alone gives the length. For "в" (D0 B2) n is 2, the mask leaves 0x10, and (0x10
  // << 6) | 0x32 gives U+0432.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the loop below inside the view when a sequence is cut off at the end.
  if (i + n > s.size()) n = s.size() - i;
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

// The code point that ends just before `i`.
char32_t decode_before(std::string_view s, std::size_t i) {
  // Needs i > 0, or the subtraction wraps; find_whole_word_match tests s == 0 first. The loop then
  // steps back over continuation bytes (10xxxxxx) to the lead byte.
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  return decode_at(s, start, &len);
}

std::string escape_term(std::string_view term) {
  // PCRE2 reads a backslash before punctuation as that literal character, so "a.b" becomes "a\.b"
  // and its dot matches only a dot.
  static constexpr std::string_view meta = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  out.reserve(term.size() * 2);
  for (char c : term) {
    if (meta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Empty or white space only, Unicode white space included.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, &len);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
    i += len;
  }
  return true;
}

using Match = std::pair<std::size_t, std::size_t>;

// Walks the chosen matches of one rule over `text`: leftmost first, then longer, then the earlier term; terms
// overlapped by a chosen match search again from its end.
template <class OnMatch>
void for_each_chosen_match(const std::vector<CompiledTerm>& terms, std::string_view text, OnMatch on_match) {
  // The pending match of each term, by the same index as terms; empty once that term has no more
  // matches.
  std::vector<std::optional<Match>> current(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) current[i] = find_whole_word_match(terms[i], text, 0);
  for (;;) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (!current[i]) continue;
      if (!best) {
        best = i;
        continue;
      }
      const auto& a = *current[i];
      const auto& b = *current[*best];
      // The strict comparisons leave a full tie with the earlier term. With "new" and "new york"
      // on "new york", both start at 0 and the lengths are 3 and 8, so the second term wins.
      if (a.first < b.first || (a.first == b.first && a.second - a.first > b.second - b.first)) best = i;
    }
    if (!best) return;
    const Match chosen = *current[*best];
    on_match(chosen);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      // The chosen term starts before its own end, so it is searched again too, and that moves the
      // loop forward. Matches that start at or after chosen.second are still good and are kept.
      if (current[i] && current[i]->first < chosen.second)
        current[i] = find_whole_word_match(terms[i], text, chosen.second);
    }
  }
}

void apply_rule(std::string& text, const settings::TextReplacementRule& rule) {
  const auto terms = compile_replacement_pattern(rule);
  if (terms.empty()) return;
  std::size_t new_length = text.size();
  bool any = false;
  bool overflow = false;
  // The first pass only adds up the final length, so a result that is too large is refused before
  // memory is reserved for it. One 3-byte match replaced by 5 bytes in a 10-byte text gives 10 - 3
  // + 5 = 12.
  for_each_chosen_match(terms, text, [&](const Match& m) {
    any = true;
    const std::size_t removed = m.second - m.first;
    new_length -= removed;
    if (new_length > SIZE_MAX - rule.to.size()) {
      overflow = true;
      new_length = SIZE_MAX;
    } else {
      new_length += rule.to.size();
    }
  });
  if (!any) return;
  // The rule is dropped as a whole, never applied in part; the rules after it still run on the
  // unchanged text.
  if (overflow || new_length > replacement_size_limit) {
    log::warn(log_target, "text replacement rule skipped because it exceeds the size limit");
    return;
  }
  std::string result;
  result.reserve(new_length);
  std::size_t previous = 0;
  // The second pass must walk the same unchanged text, so that it meets the same matches and the
  // reserved length is exact. The replacement text goes to result and is not searched again by
  // this rule.
  for_each_chosen_match(terms, text, [&](const Match& m) {
    result.append(text, previous, m.first - previous);
    result += rule.to;
    previous = m.second;
  });
  result.append(text, previous, std::string::npos);
  text = std::move(result);
}

}  // namespace

struct CompiledTerm::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  // Either handle may be null, as after a failed compile, when the Impl is dropped without match
  // data.
  ~Impl() {
    if (match) pcre2_match_data_free(match);
    if (code) pcre2_code_free(code);
  }
};

CompiledTerm::CompiledTerm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
CompiledTerm::CompiledTerm(CompiledTerm&&) noexcept = default;
CompiledTerm& CompiledTerm::operator=(CompiledTerm&&) noexcept = default;
CompiledTerm::~CompiledTerm() = default;

std::optional<std::pair<std::size_t, std::size_t>> CompiledTerm::find(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  // With PCRE2_NO_UTF_CHECK the text must be valid UTF-8 and start must lie on a character
  // boundary. The match data is overwritten by each search, so one term must not be searched from
  // two threads at once.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                             PCRE2_NO_UTF_CHECK, impl_->match, nullptr);
  // Negative codes cover both "no match" and matching errors; either one ends the search for this
  // term.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl_->match);
  return std::pair<std::size_t, std::size_t>{ov[0], ov[1]};
}

std::vector<CompiledTerm> compile_replacement_pattern(const settings::TextReplacementRule& rule) {
  std::vector<CompiledTerm> out;
  std::vector<const std::string*> terms{&rule.from};
  for (const auto& a : rule.alternatives) terms.push_back(&a);
  for (const auto* term : terms) {
    // The UTF-8 test has to come before is_blank, which decodes without checking. Skipping empty
    // terms also means a match is never empty, which the match loops rely on to advance.
    if (term->empty() || !platform::is_valid_utf8(*term) || is_blank(*term)) continue;
    const std::string pattern = escape_term(*term);
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (!rule.case_sensitive) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto impl = std::make_unique<CompiledTerm::Impl>();
    impl->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (!impl->code) {
      // Terms within the settings limits always compile; one that does not is skipped, not shown to the user.
      log::error(log_target, "text replacement term could not be compiled (pcre2 error {})", error);
      continue;
    }
    // The result can be ignored: without JIT code pcre2_match falls back to its interpreter.
    pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
    impl->match = pcre2_match_data_create_from_pattern(impl->code, nullptr);
    out.push_back(CompiledTerm(std::move(impl)));
  }
  return out;
}

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Connector punctuation includes "_" but not "-", so "вы" is a whole word in "вы-то" and not in
  // "вы_то".
  if (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
  return u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

std::optional<std::pair<std::size_t, std::size_t>> find_whole_word_match(const CompiledTerm& term,
                                                                         std::string_view text, std::size_t start) {
  std::size_t p = start;
  for (;;) {
    const auto m = term.find(text, p);
    if (!m) return std::nullopt;
    const auto [s, e] = *m;
    const bool left_ok = s == 0 || !is_word_char(decode_before(text, s));
    std::size_t len = 0;
    const bool right_ok = e == text.size() || !is_word_char(decode_at(text, e, &len));
    if (left_ok && right_ok) return m;
    if (s >= text.size()) return std::nullopt;
    decode_at(text, s, &len);
    // Goes on one code point after the start of the refused match, not after its end, so
    // overlapping candidates are not lost. For "a a" in "ba a a", the match at [1, 4) fails
    // because of the "b"; searching from 2 finds [3, 6), which searching from 4 would miss.
    p = s + len;
    if (p >= text.size()) return std::nullopt;
  }
}

std::string apply_text_replacements(std::string transcript, const settings::TextReplacementSettings& settings) {
  if (!settings.enabled) return transcript;
  if (transcript.size() > replacement_size_limit) {
    log::warn(log_target, "text replacement skipped because the transcript exceeds the size limit");
    return transcript;
  }
  if (!platform::is_valid_utf8(transcript)) {
    log::warn(log_target, "text replacement skipped because the transcript is not valid UTF-8");
    return transcript;
  }
  const auto preset = builtin_russian_formal_rules();
  for (const auto& group : settings.groups) {
    if (!group.enabled) continue;
    const bool uses_preset = group.preset_id && *group.preset_id == russian_formal_preset_id;
    // Order matters, since a later rule sees the output of earlier ones: "a" to "b" followed by
    // "b" to "c" turns "a" into "c".
    for (const auto& rule : uses_preset ? preset : group.rules) apply_rule(transcript, rule);
  }
  return transcript;
}

}  // namespace murmia::text_replacements
