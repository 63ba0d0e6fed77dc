// The folded search key stored with every recording and the LIKE pattern a query becomes. Both sides go through
// the same fold, so a stored key and a folded query agree character by character.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace murmia::history {

// Folds each character on its own (never with context): A-Z lower-cased, the sharp s, long s, final sigma and
// the Latin ligatures mapped by fixed rules, every other character from U+00C0 up by its full lower-case mapping.
// The pieces are joined without a separator. Invalid UTF-8 bytes are kept as they are; NUL is dropped, since
// SQLite's LIKE would take it for the end of the key.
std::string fold_search_text(std::initializer_list<std::string_view> pieces);

// "%...%" with backslash, percent and underscore escaped by a backslash, for LIKE ... ESCAPE '\'.
std::string build_like_pattern(std::string_view folded);

// Drops every NUL (as the stored key has none), then trims Unicode white space at both ends.
std::string trim_query(std::string_view text);

}  // namespace murmia::history
