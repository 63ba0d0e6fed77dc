/*
 * Keeps the number of listed recordings in one stored row, so reading it needs no walk over the
 * recordings. Installing seeds that row and adds triggers, which adjust it within the same
 * transaction as each write. Reading before installing fails, since a missing row is an error and
 * not zero.
 */
#include "history/detail/listed_count.h"

namespace murmia::history::detail {

namespace {

// A row is listed unless its last error code is "Cancelled"; the triggers count each write's change of that.
constexpr const char* listed_count_sql = R"sql(
CREATE TABLE IF NOT EXISTS history_counts (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO history_counts (key, value)
  SELECT 'listed', COUNT(*) FROM recordings WHERE COALESCE(last_error_code, '') <> 'Cancelled'
    AND NOT EXISTS (SELECT 1 FROM history_counts WHERE key = 'listed');
CREATE TRIGGER IF NOT EXISTS history_listed_inserted AFTER INSERT ON recordings
WHEN COALESCE(NEW.last_error_code, '') <> 'Cancelled' BEGIN
  UPDATE history_counts SET value = value + 1 WHERE key = 'listed';
END;
CREATE TRIGGER IF NOT EXISTS history_listed_deleted AFTER DELETE ON recordings
WHEN COALESCE(OLD.last_error_code, '') <> 'Cancelled' BEGIN
  UPDATE history_counts SET value = value - 1 WHERE key = 'listed';
END;
CREATE TRIGGER IF NOT EXISTS history_listed_rewritten AFTER UPDATE OF last_error_code ON recordings
WHEN (COALESCE(OLD.last_error_code, '') <> 'Cancelled') IS NOT (COALESCE(NEW.last_error_code, '') <> 'Cancelled')
BEGIN
  UPDATE history_counts
    SET value = value + (CASE WHEN COALESCE(NEW.last_error_code, '') <> 'Cancelled' THEN 1 ELSE -1 END)
    WHERE key = 'listed';
END;
)sql";

}  // namespace

// Repeatable: once the row exists, the seeding SELECT still yields one row, with count 0, and
// INSERT OR IGNORE drops it on the primary key. A code going from 'Cancelled' to NULL adds 1; from
// NULL to another error, nothing.
Result<void> install_listed_count(Db& db) { return db.exec(listed_count_sql); }

Result<std::int64_t> listed_count(Db& db) {
  auto stmt = db.prepare("SELECT value FROM history_counts WHERE key = 'listed'");
  if (!stmt) return std::unexpected(stmt.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(storage_failed("the count of listed recordings is missing"));
  return stmt->integer(0);
}

}  // namespace murmia::history::detail
