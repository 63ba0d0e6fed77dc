// Private to the history room: the number of listed recordings (every row but the cancelled tombstones), kept by
// triggers in the same transaction as each write of `recordings`, so the history page's unfiltered total is one
// read however long the history is.
#pragma once

#include <cstdint>

#include "core/app_error.h"
#include "history/sqlite_db.h"

namespace murmia::history::detail {

// The table and its triggers; the count is taken once, when the file has none. Safe to repeat.
Result<void> install_listed_count(Db& db);

// The kept number of listed rows.
Result<std::int64_t> listed_count(Db& db);

}  // namespace murmia::history::detail
