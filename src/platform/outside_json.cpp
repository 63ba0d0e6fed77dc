/*
 * Counts open brackets in one pass over the raw bytes, without recursion, and hands the text to
 * the parser only if that count stays within the limit.
 */
#include "platform/outside_json.h"

namespace murmia::platform {

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[],[]]" passes and "[[[" fails at its third bracket.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is skipped, or the unsigned count would wrap.
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_outside_json(std::string_view text, std::size_t max_depth) {
  if (!json_depth_within(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace murmia::platform
