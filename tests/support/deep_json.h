// JSON texts nested far deeper than any real document, for checking that no reader recurses once per level.
#pragma once

#include <cstddef>
#include <string>

namespace murmia::testing {

// `depth` arrays inside each other: "[[[...]]]", two bytes a level.
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The depths outside texts are checked at: a thousand, a hundred thousand (a 200 KB text) and two million (4 MB,
// just under the largest answer a provider may send).
inline constexpr std::size_t deep_json_depths[] = {1'000, 100'000, 2'000'000};

}  // namespace murmia::testing
