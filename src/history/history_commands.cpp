/*
 * Reads the newest recordings for the history list and clears usage rows, either for one recording
 * or for all of them. Both clearing functions do their work inside detail::write_transaction and
 * pass the first error out of it. The reset also changes the generation that persist_compare_usage
 * tests, which ties the two files together through `usage_meta`.
 */
#include "history/history_commands.h"

#include "core/uuid.h"
#include "history/history_page.h"
#include "history/row_mapping.h"
#include "history/search_index.h"
#include "history/sqlite_db.h"

namespace murmia::history {

Result<std::vector<HistoryRecording>> list_history_recordings(HistoryStore& store) {
  auto stmt = store.db().prepare(
      "SELECT * FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled' "
      "ORDER BY created_at DESC, id DESC LIMIT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  // One row more than is shown, as the paged list reads.
  if (auto bound = stmt->bind_int(1, static_cast<std::int64_t>(history_list_limit) + 1); !bound) {
    return std::unexpected(bound.error());
  }
  auto rows = detail::read_recording_rows(*stmt);
  if (!rows) return std::unexpected(rows.error());
  // With 201 rows read, the extra one is dropped here and 200 are returned.
  if (rows->size() > history_list_limit) rows->resize(history_list_limit);
  if (auto counted = count_recordings(store, std::nullopt); !counted) return std::unexpected(counted.error());
  return rows;
}

Result<void> reset_usage_statistics(HistoryStore& store) {
  auto& db = store.db();
  return detail::write_transaction(db, [&]() -> Result<void> {
    // OR IGNORE lets a reset run again over ids that are already suppressed.
    if (auto marked = db.exec("INSERT OR IGNORE INTO usage_suppressed(recording_id) SELECT id FROM recordings");
        !marked) {
      return std::unexpected(marked.error());
    }
    // A fresh UUID differs from "initial" and from earlier generations, so a comparison still
    // holding an older text can no longer add rows after the reset. It has to change in the same
    // transaction as the deletes below; otherwise such a row could land in the emptied table.
    auto generation = new_uuid_v4();
    if (!generation) return std::unexpected(storage_failed(generation.error().text));
    auto stmt = db.prepare(
        "INSERT INTO usage_meta(key,value) VALUES('compare-generation',?1) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, generation->to_string()); !bound) return std::unexpected(bound.error());
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return db.exec("DELETE FROM usage_dictations; DELETE FROM usage_attempts;");
  });
}

Result<void> delete_recording_usage(HistoryStore& store, std::string_view recording_id) {
  auto& db = store.db();
  return detail::write_transaction(db, [&]() -> Result<void> {
    // Each statement takes the id as ?1, so one loop body serves the three tables; a failure stops
    // before the next table is touched.
    for (const char* sql :
         {"DELETE FROM usage_dictations WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
          "DELETE FROM usage_suppressed WHERE recording_id=?1"}) {
      auto stmt = db.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind_text(1, recording_id); !bound) return std::unexpected(bound.error());
      if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    }
    return {};
  });
}

}  // namespace murmia::history
