#include "history/search_index.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/utf8.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"

namespace murmia::history::detail {
namespace {

constexpr std::string_view search_index_log_target = "murmia_lib::history::search_index";

// The keys are folded before they are stored, so the tokenizer keeps every character as it is. The index holds
// no text of its own: each recording's row in it is the recording's key, or nothing for a cancelled tombstone
// (which is never listed), so the index alone can count a search's matches.
constexpr const char* index_sql = R"sql(
DROP TRIGGER IF EXISTS recordings_search_insert;
DROP TRIGGER IF EXISTS recordings_search_delete;
DROP TRIGGER IF EXISTS recordings_search_update;
DROP TABLE IF EXISTS recordings_search;
CREATE VIRTUAL TABLE recordings_search USING fts5(search_text, content='', tokenize='trigram case_sensitive 1');
CREATE TRIGGER recordings_search_insert AFTER INSERT ON recordings BEGIN
  INSERT INTO recordings_search(rowid, search_text)
  VALUES(new.rowid, CASE WHEN new.last_error_code IS 'Cancelled' THEN '' ELSE new.search_text END);
END;
CREATE TRIGGER recordings_search_delete AFTER DELETE ON recordings BEGIN
  INSERT INTO recordings_search(recordings_search, rowid, search_text)
  VALUES('delete', old.rowid, CASE WHEN old.last_error_code IS 'Cancelled' THEN '' ELSE old.search_text END);
END;
CREATE TRIGGER recordings_search_update AFTER UPDATE OF search_text, last_error_code ON recordings
WHEN (CASE WHEN old.last_error_code IS 'Cancelled' THEN '' ELSE old.search_text END) IS NOT
     (CASE WHEN new.last_error_code IS 'Cancelled' THEN '' ELSE new.search_text END) BEGIN
  INSERT INTO recordings_search(recordings_search, rowid, search_text)
  VALUES('delete', old.rowid, CASE WHEN old.last_error_code IS 'Cancelled' THEN '' ELSE old.search_text END);
  INSERT INTO recordings_search(rowid, search_text)
  VALUES(new.rowid, CASE WHEN new.last_error_code IS 'Cancelled' THEN '' ELSE new.search_text END);
END;
)sql";

constexpr std::string_view marker = "search-index-v1";
// Rows added to the index per statement while it is built; each batch logs the progress.
constexpr std::int64_t batch_rows = 20'000;
// A longer query is looked up by this many characters; the rows found are then checked against all of it.
constexpr std::int32_t looked_up_characters = 64;

Result<std::int64_t> single_integer(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return 0;
  auto value = stmt->opt_integer(0);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0);
}

Result<void> fill_index(Db& db) {
  auto total = single_integer(db, "SELECT COUNT(*) FROM recordings");
  if (!total) return std::unexpected(total.error());
  if (*total == 0) return {};
  auto& clock = platform::sys_clock();
  const auto started = clock.now();
  log::info(search_index_log_target, "building search index", {{"recordings", *total}});
  // Batches by rowid: the last rowid of the next batch, then every row up to it (or every row left).
  auto bound = db.prepare("SELECT rowid FROM recordings WHERE rowid > ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
  if (!bound) return std::unexpected(bound.error());
  auto insert = db.prepare(
      "INSERT INTO recordings_search(rowid, search_text) "
      "SELECT rowid, CASE WHEN last_error_code IS 'Cancelled' THEN '' ELSE search_text END FROM recordings "
      "WHERE rowid > ?1 AND rowid <= ?2");
  if (!insert) return std::unexpected(insert.error());
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  std::int64_t done = 0;
  for (;;) {
    if (auto ok = bound->bind_int(1, after); !ok) return std::unexpected(ok.error());
    if (auto ok = bound->bind_int(2, batch_rows - 1); !ok) return std::unexpected(ok.error());
    auto has_bound = bound->step();
    if (!has_bound) return std::unexpected(has_bound.error());
    std::int64_t upto = std::numeric_limits<std::int64_t>::max();
    if (*has_bound) {
      auto value = bound->integer(0);
      if (!value) return std::unexpected(value.error());
      upto = *value;
    }
    if (auto ok = bound->reset(); !ok) return std::unexpected(ok.error());
    if (auto ok = insert->bind_int(1, after); !ok) return std::unexpected(ok.error());
    if (auto ok = insert->bind_int(2, upto); !ok) return std::unexpected(ok.error());
    if (auto ok = insert->run(); !ok) return std::unexpected(ok.error());
    if (auto ok = insert->reset(); !ok) return std::unexpected(ok.error());
    done += db.changes();
    if (!*has_bound) break;
    after = upto;
    log::info(search_index_log_target, "search index progress", {{"indexed", done}, {"recordings", *total}});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  log::info(search_index_log_target, "search index built", {{"indexed", done}, {"elapsed_ms", elapsed.count()}});
  return {};
}

// The index's own tables as FTS5 makes them for it. A damaged structure record or configuration makes FTS5 refuse
// to open the index at all, and then to drop it; giving these tables the contents of a new, empty index first
// lets the index be dropped as usual.
constexpr const char* shadow_tables_sql = R"sql(
CREATE TABLE IF NOT EXISTS main.recordings_search_data(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS main.recordings_search_idx(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS main.recordings_search_docsize(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS main.recordings_search_config(k PRIMARY KEY, v) WITHOUT ROWID;
DROP TABLE IF EXISTS temp.fresh_search;
CREATE VIRTUAL TABLE temp.fresh_search USING fts5(search_text, content='', tokenize='trigram case_sensitive 1');
DELETE FROM main.recordings_search_data;
DELETE FROM main.recordings_search_idx;
DELETE FROM main.recordings_search_docsize;
DELETE FROM main.recordings_search_config;
INSERT INTO main.recordings_search_data SELECT * FROM temp.fresh_search_data;
INSERT INTO main.recordings_search_config SELECT * FROM temp.fresh_search_config;
DROP TABLE temp.fresh_search;
)sql";

constexpr const char* drop_triggers_sql = R"sql(
DROP TRIGGER IF EXISTS recordings_search_insert;
DROP TRIGGER IF EXISTS recordings_search_delete;
DROP TRIGGER IF EXISTS recordings_search_update;
)sql";

// Bytes of the first `count` characters of a UTF-8 text (all of it when shorter).
std::size_t first_characters_bytes(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

Result<bool> index_table_present(Db& db) {
  auto present = single_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='recordings_search'");
  if (!present) return std::unexpected(present.error());
  return *present > 0;
}

// One transaction that takes the write lock first; on failure it rolls back and answers the failure with the
// connection's result code as it was before the rollback.
struct WriteFailure {
  AppError error;
  int code = 0;
};
template <class Body>
std::expected<void, WriteFailure> in_write_transaction(Db& db, Body&& body) {
  if (auto ok = db.exec("BEGIN IMMEDIATE;"); !ok) return std::unexpected(WriteFailure{ok.error(), db.last_error_code()});
  Result<void> done = body();
  if (done) done = db.exec("COMMIT;");
  if (done) return {};
  WriteFailure failure{done.error(), db.last_error_code()};
  if (db.in_transaction()) (void)db.exec("ROLLBACK;");
  return std::unexpected(std::move(failure));
}

// The index made again from every row, in the caller's transaction: whatever is left of the old one dropped
// (its tables first made those of an empty index when it is there), then the table, its triggers, every key and
// the marker.
Result<void> make_index(Db& db) {
  auto present = index_table_present(db);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (auto ok = db.exec(drop_triggers_sql); !ok) return std::unexpected(ok.error());
    if (auto ok = db.exec(shadow_tables_sql); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = db.exec(index_sql); !ok) return std::unexpected(ok.error());
  if (auto ok = fill_index(db); !ok) return std::unexpected(ok.error());
  auto mark = db.prepare("INSERT OR REPLACE INTO usage_meta(key, value) VALUES(?1, 'done')");
  if (!mark) return std::unexpected(mark.error());
  if (auto ok = mark->bind_text(1, marker); !ok) return std::unexpected(ok.error());
  return mark->run();
}

// Why the index does not answer for the rows, or nothing when it does. The check at every opening is cheap: the
// table and its three triggers are there, the index holds a row for each recording (counted through its
// document-size table), and the newest listed key is found through it, which reads the index's structure.
// `thorough` also reads every page of the index's tables, for after a write failed.
Result<std::optional<std::string>> index_out_of_step(Db& db, bool thorough) {
  using Reason = std::optional<std::string>;
  auto present = index_table_present(db);
  if (!present) return std::unexpected(present.error());
  if (!*present) return Reason("the index table is missing");
  auto triggers = single_integer(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND tbl_name='recordings' AND name IN "
          "('recordings_search_insert','recordings_search_delete','recordings_search_update')");
  if (!triggers) return std::unexpected(triggers.error());
  if (*triggers != 3) return Reason(fmt::format("{} of its 3 triggers are present", *triggers));
  auto rows = single_integer(db, "SELECT COUNT(*) FROM recordings");
  if (!rows) return std::unexpected(rows.error());
  auto indexed = single_integer(db, "SELECT COUNT(*) FROM recordings_search_docsize");
  if (!indexed) return Reason(indexed.error().detail());
  if (*indexed != *rows) return Reason(fmt::format("it holds {} rows for {} recordings", *indexed, *rows));
  auto newest = db.prepare(
      "SELECT rowid, search_text FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled' "
      "AND length(search_text) >= 3 ORDER BY rowid DESC LIMIT 1");
  if (!newest) return std::unexpected(newest.error());
  auto has_row = newest->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (*has_row) {
    auto rowid = newest->integer(0);
    if (!rowid) return std::unexpected(rowid.error());
    auto key = newest->text(1);
    if (!key) return std::unexpected(key.error());
    newest = Stmt();
    // Its first three characters: one term of the index, looked up at one row, reads the structure and a page
    // of that term's list without walking the lists of a long key's every term.
    if (auto query = search_index_query(platform::utf8_prefix(*key, first_characters_bytes(*key, 3)))) {
      auto probe = db.prepare("SELECT COUNT(*) FROM recordings_search WHERE recordings_search MATCH ?1 AND rowid = ?2");
      if (!probe) return Reason(probe.error().detail());
      if (auto ok = probe->bind_text(1, query->match); !ok) return std::unexpected(ok.error());
      if (auto ok = probe->bind_int(2, *rowid); !ok) return std::unexpected(ok.error());
      auto found = probe->step();
      if (!found) return Reason(found.error().detail());
      auto count = probe->integer(0);
      if (!count) return Reason(count.error().detail());
      if (*count != 1) return Reason("the newest recording's key is not found through it");
    }
  }
  if (thorough) {
    for (const char* sql : {"SELECT COUNT(*), SUM(length(block)) FROM recordings_search_data",
                            "SELECT COUNT(*), SUM(length(term)) FROM recordings_search_idx",
                            "SELECT COUNT(*), SUM(length(sz)) FROM recordings_search_docsize"}) {
      if (auto read = single_integer(db, sql); !read) return Reason(read.error().detail());
    }
  }
  return Reason();
}

// Rebuilds the index for `reason` (logged), or, when even that fails, drops its triggers and marker so rows are
// written without it and searches read the keys; the next opening tries the rebuild again. Fails only when
// neither could be written (another connection holding the lock past the busy timeout, a file that takes no
// writes).
Result<void> rebuild_or_retire(Db& db, const std::string& reason) {
  log::warn(search_index_log_target, "search index out of step with the recordings, rebuilding it",
            {{"reason", platform::echo_text(reason)}});
  db.search_index = false;
  db.count_cache.clear();
  auto built = in_write_transaction(db, [&] { return make_index(db); });
  if (built) {
    db.search_index = true;
    return {};
  }
  if (built.error().code == SQLITE_BUSY) return std::unexpected(built.error().error);
  log::warn(search_index_log_target, "search index could not be rebuilt, searching without it",
            {{"error", platform::echo_text(built.error().error.detail())}});
  auto retired = in_write_transaction(db, [&]() -> Result<void> {
    if (auto ok = db.exec(drop_triggers_sql); !ok) return ok;
    auto unmark = db.prepare("DELETE FROM usage_meta WHERE key=?1");
    if (!unmark) return std::unexpected(unmark.error());
    if (auto ok = unmark->bind_text(1, marker); !ok) return std::unexpected(ok.error());
    return unmark->run();
  });
  if (!retired) return std::unexpected(retired.error().error);
  return {};
}

}  // namespace

Result<void> open_search_index(Db& db) {
  auto stmt = db.prepare("SELECT 1 FROM usage_meta WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, marker); !ok) return std::unexpected(ok.error());
  auto present = stmt->step();
  if (!present) return std::unexpected(present.error());
  stmt = Stmt();
  if (*present) {
    auto reason = index_out_of_step(db, false);
    if (!reason) return std::unexpected(reason.error());
    if (!*reason) {
      db.search_index = true;
      return {};
    }
    return rebuild_or_retire(db, **reason);
  }
  // A file without the index: built once, in one transaction with its marker (another connection may have built
  // it meanwhile).
  auto built = in_write_transaction(db, [&]() -> Result<void> {
    auto again = db.prepare("SELECT 1 FROM usage_meta WHERE key=?1");
    if (!again) return std::unexpected(again.error());
    if (auto ok = again->bind_text(1, marker); !ok) return std::unexpected(ok.error());
    auto marked = again->step();
    if (!marked) return std::unexpected(marked.error());
    if (*marked) return {};
    again = Stmt();
    return make_index(db);
  });
  if (built) {
    db.search_index = true;
    return {};
  }
  if (built.error().code == SQLITE_BUSY) return std::unexpected(built.error().error);
  return rebuild_or_retire(db, built.error().error.detail());
}

bool repair_search_index_after_failure(Db& db) {
  auto reason = index_out_of_step(db, true);
  if (!reason || !*reason) return false;
  return rebuild_or_retire(db, **reason).has_value();
}

std::optional<IndexQuery> search_index_query(std::string_view folded) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(folded.data());
  const auto length = static_cast<std::int32_t>(folded.size());
  std::int32_t i = 0;
  std::int32_t characters = 0;
  std::int32_t looked_up_end = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Not UTF-8, or a NUL, which no stored key holds. The tokenizer reads U+FFFE and U+FFFF as U+FFFD, so a query
    // holding any of the three could find a key that holds another.
    if (c <= 0 || c == 0xFFFD || c == 0xFFFE || c == 0xFFFF) return std::nullopt;
    if (++characters == looked_up_characters) looked_up_end = i;
  }
  if (characters < 3) return std::nullopt;
  IndexQuery out;
  out.whole = characters <= looked_up_characters;
  if (out.whole) looked_up_end = length;
  // One FTS5 string: every character stands for itself, a double quote is doubled.
  out.match = "\"";
  for (char c : folded.substr(0, static_cast<std::size_t>(looked_up_end))) {
    if (c == '"') out.match.push_back('"');
    out.match.push_back(c);
  }
  out.match.push_back('"');
  return out;
}

}  // namespace murmia::history::detail
