// The one way a JSON text from outside the program becomes a value tree: provider answers, model lists, command
// arguments, messages from another process. The tree library parses without recursion, but writing a tree out,
// copying it or comparing it recurses once per level, so a text nested a million levels deep would exhaust the
// stack long after it was accepted. Such a text is refused before any tree is built.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmia::platform {

// How many arrays and objects a text from outside may open inside each other (the outermost counts as one).
inline constexpr std::size_t outside_json_depth = 128;

// Whether no value in `text` opens more than `max_depth` arrays and objects. Brackets inside strings do not count;
// for a text that is no JSON at all the answer means nothing, and the parse refuses it anyway.
bool json_depth_within(std::string_view text, std::size_t max_depth = outside_json_depth);

// The tree of `text`, or a discarded value when the text is no JSON or nests deeper than `max_depth`.
nlohmann::json parse_outside_json(std::string_view text, std::size_t max_depth = outside_json_depth);

}  // namespace murmia::platform
