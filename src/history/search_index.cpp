#include "history/search_index.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "platform/clock.h"
#include "platform/log.h"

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

}  // namespace

Result<void> build_search_index(Db& db) {
  if (auto ok = db.exec("BEGIN IMMEDIATE;"); !ok) return std::unexpected(ok.error());
  auto body = [&]() -> Result<void> {
    auto stmt = db.prepare("SELECT 1 FROM usage_meta WHERE key=?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_text(1, marker); !ok) return std::unexpected(ok.error());
    auto present = stmt->step();
    if (!present) return std::unexpected(present.error());
    stmt = Stmt();
    if (*present) return db.exec("COMMIT;");
    if (auto ok = db.exec(index_sql); !ok) return std::unexpected(ok.error());
    if (auto ok = fill_index(db); !ok) return std::unexpected(ok.error());
    auto mark = db.prepare("INSERT INTO usage_meta(key, value) VALUES(?1, 'done')");
    if (!mark) return std::unexpected(mark.error());
    if (auto ok = mark->bind_text(1, marker); !ok) return std::unexpected(ok.error());
    if (auto ok = mark->run(); !ok) return std::unexpected(ok.error());
    return db.exec("COMMIT;");
  };
  auto done = body();
  if (!done && db.in_transaction()) (void)db.exec("ROLLBACK;");
  return done;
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
