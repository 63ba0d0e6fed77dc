// The comparison's usage rows: every provider request of a comparison run is one 'compare' row of
// `usage_attempts`, tied to the usage era (the compare generation) that its run started in, so a usage reset in
// the middle of a run keeps the run's later rows out of the emptied tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "history/history_store.h"
#include "history/stored_time.h"

namespace murmia::history {

// The generation a usage reset has not yet replaced.
inline constexpr std::string_view initial_compare_generation = "initial";

// The usage of one comparison request attempt.
struct CompareUsageRecord {
  std::optional<double> cost_usd;  // US dollars as the provider reported them
  std::string recording_id;        // "compare:" and the run id
  std::string attempt_id;          // the row's key
  std::string model;
  SystemTime occurred_at{};  // when the usage was first recorded; a later write keeps it
};

// The stored compare generation, "initial" while none is stored. StorageFailed with the database's text.
Result<std::string> read_compare_generation(HistoryStore& store);

// Writes the record's row, or fills the missing cost of the same run's row for the same model, but only while
// `generation` is still the stored one; success says the statement ran, not that it changed a row.
// RequestValidationFailed "invalid compare usage metadata" for a record that is not a comparison's (a recording
// id without the "compare:" prefix, an empty attempt id or model, a cost that is negative or not finite), before
// the database is touched; StorageFailed with the database's text otherwise.
Result<void> persist_compare_usage(HistoryStore& store, const CompareUsageRecord& record, std::string_view generation);

// The metadata check of persist_compare_usage alone, for producers that must not keep a record it refuses.
bool compare_usage_metadata_valid(const CompareUsageRecord& record);

}  // namespace murmia::history
