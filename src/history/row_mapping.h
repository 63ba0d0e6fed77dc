// Private to the history room: reading whole `recordings` rows, and the shared pieces of SQL.
#pragma once

#include "history/history_store.h"
#include "history/sqlite_db.h"

namespace murmia::history::detail {

// Maps the current row of `stmt` (columns found by name, without regard to ASCII case). A missing column, a NULL
// in a required column or a value of the wrong storage class is StorageFailed; damaged times read as now.
Result<HistoryRecording> read_recording_row(const Stmt& stmt);

// Steps `stmt` to its end, mapping every row; the first failing row ends the read.
Result<std::vector<HistoryRecording>> read_recording_rows(Stmt& stmt);

Result<bool> update_recording_row(Db& db, const HistoryRecording& recording);

// The one-time migrations and the pruning, on a connection the caller owns.
Result<void> migrate_search_fold(Db& db);
Result<void> strip_nul_from_search_keys(Db& db);
Result<void> backfill_usage_tables(Db& db);
Result<void> remove_cancelled_recordings(Db& db);
Result<bool> prune_usage_before(Db& db, SystemTime cutoff);
Result<void> backfill_cost_estimates(Db& db);

}  // namespace murmia::history::detail
