// Private to the history room: the trigram index over the recordings' folded search keys. The index is an FTS5
// table kept in step by triggers on `recordings`, so every statement that writes a key (insert, update, deletion,
// in whichever transaction) changes the index in the same transaction, and a crash leaves both or neither.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "history/sqlite_db.h"

namespace murmia::history::detail {

inline constexpr std::string_view search_index_table = "recordings_search";

// Builds the index once for a file that has none (a new file, or one an earlier version left): the table, its
// triggers and every row's key, with the marker, in one transaction. Progress goes to the log.
Result<void> build_search_index(Db& db);

// The FTS5 query that finds every listed row whose key holds `folded` as a substring, or none when the index
// cannot answer that exactly: fewer than three characters, bytes that are not UTF-8, or a character the tokenizer
// reads as another. A long query is looked up by its first characters only (`whole` is false): the rows found
// must then be checked against the whole query.
struct IndexQuery {
  std::string match;
  bool whole = true;
};
std::optional<IndexQuery> search_index_query(std::string_view folded);

}  // namespace murmia::history::detail
