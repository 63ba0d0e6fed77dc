/*
 * Stores comparison usage rows and guards them with a generation text. A caller gets that text
 * from read_compare_generation and hands it back to persist_compare_usage with each record. The
 * write checks it against `usage_meta` inside its own SQL, so a generation replaced in between
 * turns the write into a successful no-op. No state is held here; the database carries it all.
 */
#include "history/compare_usage.h"

#include <cmath>

#include "history/sqlite_db.h"

namespace murmia::history {

using detail::Db;

namespace {
constexpr std::string_view compare_prefix = "compare:";
}

bool compare_usage_metadata_valid(const CompareUsageRecord& record) {
  if (!record.recording_id.starts_with(compare_prefix)) return false;
  if (record.attempt_id.empty() || record.model.empty()) return false;
  // Negative zero compares equal to zero and passes.
  if (record.cost_usd && (!std::isfinite(*record.cost_usd) || *record.cost_usd < 0.0)) return false;
  return true;
}

Result<std::string> read_compare_generation(HistoryStore& store) {
  auto stmt = store.db().prepare("SELECT value FROM usage_meta WHERE key='compare-generation'");
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  // This fallback must match the 'initial' literal in the COALESCE of persist_compare_usage. If
  // they differed, no row could be written until a generation is stored.
  if (!*has_row) return std::string(initial_compare_generation);
  return stmt->text(0);
}

Result<void> persist_compare_usage(HistoryStore& store, const CompareUsageRecord& record, std::string_view generation) {
  if (!compare_usage_metadata_valid(record))
    return std::unexpected(validation_failed("invalid compare usage metadata"));
  // The generation test and the write are one statement, so a usage reset lies wholly before or after it.
  auto stmt = store.db().prepare(
      "INSERT INTO usage_attempts(attempt_id,recording_id,occurred_at,model,cost_usd,operation_kind)\n"
      "SELECT ?1,?2,?3,?4,?5,'compare'\n"
      "WHERE ?6=COALESCE((SELECT value FROM usage_meta WHERE key='compare-generation'),'initial')\n"
      "ON CONFLICT(attempt_id) DO UPDATE SET cost_usd=COALESCE(usage_attempts.cost_usd,excluded.cost_usd)\n"
      "WHERE usage_attempts.operation_kind='compare'\n"
      "AND usage_attempts.recording_id=excluded.recording_id AND usage_attempts.model=excluded.model");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string occurred = format_rfc3339(record.occurred_at);
  if (auto ok = stmt->bind_text(1, record.attempt_id); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_text(2, record.recording_id); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_text(3, occurred); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->bind_text(4, record.model); !ok) return std::unexpected(ok.error());
  // On a repeated attempt id the stored cost wins: a row holding 0.02 stays at 0.02 when 0.03
  // arrives, while a row with NULL takes 0.03.
  if (auto ok = stmt->bind_opt_real(5, record.cost_usd); !ok) return std::unexpected(ok.error());
  // With a stale generation the SELECT yields no row, so neither the insert nor the conflict
  // update happens.
  if (auto ok = stmt->bind_text(6, generation); !ok) return std::unexpected(ok.error());
  return stmt->run();
}

}  // namespace murmia::history
