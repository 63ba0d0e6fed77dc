// Private to the history room: the tables and triggers of what the retention pass over changes starts from
// (history/retention_pass.h describes it).
#pragma once

#include "core/app_error.h"
#include "history/sqlite_db.h"

namespace murmia::history::detail {

// Adds the per-row audio bytes column, the indexes on the stored audio names, the record's tables and the
// triggers that keep the total and the change log in step with every write of `recordings`; safe to repeat.
// Every opening marks the record as needing a whole pass.
Result<void> install_retention_record(Db& db);

}  // namespace murmia::history::detail
