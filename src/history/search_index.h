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

// Makes the index ready for the connection at opening. A file that has none (a new file, or one an earlier
// version left) gets it built: the table, its triggers and every row's key, with the marker, in one transaction,
// its progress logged. An index that is there is checked against the rows (its table and triggers present, a row
// of its own per recording, the newest key found through it) and rebuilt when it is out of step. An index that
// cannot be rebuilt is dropped from use, so that recordings are still stored and searches read every key; the
// next opening tries again. Each of these is logged. Fails only when the file takes no write at all.
Result<void> open_search_index(Db& db);

// After a write failed: when the index is at fault (the opening's check, and every page of its tables read), it
// is rebuilt or dropped from use as at opening, and the answer is true, so the write can be made once more.
// False when the index is sound, or could not be mended.
bool repair_search_index_after_failure(Db& db);

// Every write of the history runs through here: `body` (the statements, which return a Result) inside one write
// transaction that takes the write lock at its start, committed when the body succeeds and rolled back when it
// fails. When the failure was the index's (its triggers write it in the same transaction), the index is mended and
// the whole transaction runs once more, so that a damaged index never keeps a recording from being stored or
// deleted.
template <class Body>
auto write_transaction(Db& db, Body&& body) -> decltype(body()) {
  using Answer = decltype(body());
  const auto once = [&]() -> Answer {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto done = body();
    if (!done) return done;  // the transaction's end rolls it back
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return done;
  };
  auto first = once();
  if (first || !repair_search_index_after_failure(db)) return first;
  return once();
}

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
