// Usage and cost statistics over a range of local calendar days, from the two usage ledgers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/history_store.h"

namespace murmia::history {

// The longest range the statistics answer, in local calendar days.
inline constexpr int max_statistics_days = 90;

struct DailyUsage {
  std::string date;  // local "YYYY-MM-DD"
  std::int64_t dictations = 0;
  std::int64_t api_requests = 0;
  double reported_cost_usd = 0;
  bool has_reported_cost = false;  // a reported cost (even 0) fell on this day
  std::optional<double> estimated_openai_cost_usd;
};

struct ModelUsage {
  std::string model;
  std::int64_t dictations = 0;
  std::int64_t api_requests = 0;
  double reported_cost_usd = 0;
  bool has_reported_cost = false;
  std::optional<double> estimated_openai_cost_usd;
  std::int64_t unpriced_attempts = 0;
};

struct UsageStatistics {
  std::int64_t dictations = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t interrupted = 0;
  std::int64_t api_requests = 0;
  double reported_cost_usd = 0;
  std::optional<double> estimated_openai_cost_usd;
  std::int64_t unpriced_attempts = 0;
  std::int64_t audio_duration_ms = 0;
  std::int64_t trimmed_duration_ms = 0;
  std::int64_t measured_audio_duration_ms = 0;
  std::int64_t measured_dictations = 0;
  std::vector<DailyUsage> daily;   // every local day of the range, ascending
  std::vector<ModelUsage> models;  // ascending byte order of the model text
};

// Reads the two RFC 3339 texts (start first) and checks that start < end and that the range touches 1 to 90
// local calendar days, from the local date of start to that of the instant one nanosecond before end.
// StorageFailed with the reader's text, or "statistics range must be 1-90 days".
Result<std::pair<SystemTime, SystemTime>> parse_statistics_range(std::string_view start, std::string_view end);

// Prunes usage older than `usage_retention` (a failure fails the query), then aggregates the ledger rows with
// start <= time < end. The caller has checked the range with `parse_statistics_range`.
Result<UsageStatistics> query_usage_statistics(HistoryStore& store, SystemTime start, SystemTime end);

// The whole answer object: the twelve totals, then "daily" and "models".
void serialize_usage_statistics(const UsageStatistics& stats, std::string& out);

}  // namespace murmia::history
