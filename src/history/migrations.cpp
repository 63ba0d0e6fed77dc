// The one-time data migrations of older history files and the usage pruning. Each migration reads its source
// rows completely before its first write and commits its marker row in the same transaction as its changes, so
// a file has either the marker and every change, or neither (and the next open repeats it).
#include <fmt/format.h>

#include "core/openai_cost.h"
#include "history/row_mapping.h"
#include "history/search_text.h"
#include "history/try.h"
#include "platform/clock.h"

namespace murmia::history::detail {
namespace {

Result<void> run_sql(Db& db, std::string_view sql) {
  TRY(stmt, db.prepare(sql));
  return stmt->run();
}

Result<bool> marker_present(Db& db, std::string_view key) {
  TRY(stmt, db.prepare("SELECT 1 FROM usage_meta WHERE key=?1"));
  TRY_VOID(stmt->bind_text(1, key));
  return stmt->step();
}

Result<void> insert_marker(Db& db, std::string_view key) {
  TRY(stmt, db.prepare("INSERT OR IGNORE INTO usage_meta(key, value) VALUES(?1, 'done')"));
  TRY_VOID(stmt->bind_text(1, key));
  return stmt->run();
}

// BEGIN IMMEDIATE, skip when the marker exists, else run `steps`, write the marker and commit. A failure after
// the begin rolls back (ignoring the rollback's own result) and returns the first error.
template <class Steps>
Result<void> run_marked(Db& db, std::string_view key, Steps steps) {
  TRY_VOID(db.exec("BEGIN IMMEDIATE;"));
  auto body = [&]() -> Result<void> {
    TRY(present, marker_present(db, key));
    if (!*present) {
      TRY_VOID(steps());
      TRY_VOID(insert_marker(db, key));
    }
    return db.exec("COMMIT;");
  };
  auto done = body();
  if (!done && db.in_transaction()) (void)db.exec("ROLLBACK;");
  return done;
}

}  // namespace

Result<void> migrate_search_fold(Db& db) {
  return run_marked(db, "search-fold-v2", [&]() -> Result<void> {
    struct Row {
      std::string id;
      std::string key;
    };
    std::vector<Row> rows;
    {
      TRY(read, db.prepare("SELECT id,transcript,last_error_message,last_error_code,model FROM recordings"));
      for (;;) {
        TRY(has_row, read->step());
        if (!*has_row) break;
        TRY(id, read->text(0));
        TRY(transcript, read->opt_text(1));
        TRY(message, read->opt_text(2));
        TRY(code, read->opt_text(3));
        TRY(model, read->text(4));
        rows.push_back({std::move(*id), fold_search_text({transcript->value_or(""), message->value_or(""),
                                                          code->value_or(""), *model})});
      }
    }
    TRY(update, db.prepare("UPDATE recordings SET search_text=?2 WHERE id=?1"));
    for (const auto& row : rows) {
      TRY_VOID(update->bind_text(1, row.id));
      TRY_VOID(update->bind_text(2, row.key));
      TRY_VOID(update->run());
      TRY_VOID(update->reset());
    }
    return {};
  });
}

// Keys written before the fold dropped NUL still hold it, and LIKE stops reading them there. Only those rows are
// folded again from their pieces; every other key stays as it was.
Result<void> strip_nul_from_search_keys(Db& db) {
  struct Row {
    std::string id;
    std::string key;
  };
  std::vector<Row> rows;
  {
    TRY(read, db.prepare("SELECT id,transcript,last_error_message,last_error_code,model FROM recordings "
                         "WHERE instr(search_text, char(0)) > 0"));
    for (;;) {
      TRY(has_row, read->step());
      if (!*has_row) break;
      TRY(id, read->text(0));
      TRY(transcript, read->opt_text(1));
      TRY(message, read->opt_text(2));
      TRY(code, read->opt_text(3));
      TRY(model, read->text(4));
      rows.push_back({std::move(*id),
                      fold_search_text({transcript->value_or(""), message->value_or(""), code->value_or(""), *model})});
    }
  }
  if (rows.empty()) return {};
  TRY(update, db.prepare("UPDATE recordings SET search_text=?2 WHERE id=?1"));
  for (const auto& row : rows) {
    TRY_VOID(update->bind_text(1, row.id));
    TRY_VOID(update->bind_text(2, row.key));
    TRY_VOID(update->run());
    TRY_VOID(update->reset());
  }
  return {};
}

Result<void> backfill_usage_tables(Db& db) {
  return run_marked(db, "backfill-v1", [&]() -> Result<void> {
    struct Row {
      std::string id;
      std::string created_at;
      std::int64_t attempt_count;
    };
    std::vector<Row> rows;
    {
      TRY(read, db.prepare("SELECT id,created_at,attempt_count FROM recordings"));
      for (;;) {
        TRY(has_row, read->step());
        if (!*has_row) break;
        TRY(id, read->text(0));
        TRY(created, read->text(1));
        TRY(count, read->integer(2));
        rows.push_back({std::move(*id), std::move(*created), *count});
      }
    }
    TRY_VOID(run_sql(db,
                     "INSERT INTO usage_dictations(recording_id, created_at, model, duration_ms, status, cost_usd) "
                     "SELECT id, created_at, model, duration_ms, status, cost FROM recordings r "
                     "WHERE NOT EXISTS(SELECT 1 FROM usage_dictations u WHERE u.recording_id=r.id)"));
    TRY_VOID(run_sql(db,
                     "INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd) "
                     "SELECT a.id, a.recording_id, COALESCE(a.ended_at, a.started_at), 'unknown', NULL "
                     "FROM transcription_attempts a "
                     "WHERE EXISTS(SELECT 1 FROM recordings r WHERE r.id=a.recording_id) "
                     "AND NOT EXISTS(SELECT 1 FROM usage_attempts u WHERE u.attempt_id=a.id)"));
    // Requests counted on a recording but never stored as attempts get rebuilt rows of their own.
    TRY(count, db.prepare("SELECT COUNT(*) FROM transcription_attempts WHERE recording_id=?1"));
    TRY(legacy, db.prepare("INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd) "
                           "SELECT ?1, ?2, ?3, 'unknown', NULL "
                           "WHERE NOT EXISTS(SELECT 1 FROM usage_attempts WHERE attempt_id=?1)"));
    for (const auto& row : rows) {
      TRY_VOID(count->bind_text(1, row.id));
      TRY(has_count, count->step());
      std::int64_t stored = 0;
      if (*has_count) {
        TRY(n, count->integer(0));
        stored = *n;
      }
      TRY_VOID(count->reset());
      for (std::int64_t k = stored + 1; k <= row.attempt_count; ++k) {
        TRY_VOID(legacy->bind_text(1, fmt::format("legacy:{}:{}", row.id, k)));
        TRY_VOID(legacy->bind_text(2, row.id));
        TRY_VOID(legacy->bind_text(3, row.created_at));
        TRY_VOID(legacy->run());
        TRY_VOID(legacy->reset());
      }
    }
    // The usage ledger has no index on recording_id: the statements below use IN over a subquery (one
    // temporary index) rather than a correlated lookup per row, which would take hours on a large history.
    // The recording's cost goes to its latest successful attempt.
    TRY_VOID(run_sql(db,
                     "UPDATE usage_attempts SET cost_usd=(SELECT r.cost FROM recordings r "
                     "WHERE r.id=usage_attempts.recording_id) "
                     "WHERE cost_usd IS NULL AND attempt_id=(SELECT a.id FROM transcription_attempts a "
                     "WHERE a.recording_id=usage_attempts.recording_id AND a.outcome='success' "
                     "ORDER BY COALESCE(a.ended_at, a.started_at) DESC, a.attempt_number DESC LIMIT 1)"));
    return run_sql(db,
                   "UPDATE usage_dictations SET cost_usd=NULL WHERE recording_id IN "
                   "(SELECT recording_id FROM usage_attempts WHERE cost_usd IS NOT NULL)");
  });
}

Result<void> remove_cancelled_recordings(Db& db) {
  auto migrated = run_marked(db, "remove-cancelled-v2", [&]() -> Result<void> {
    std::vector<HistoryRecording> finished;
    {
      TRY(read, db.prepare("SELECT * FROM recordings WHERE last_error_code='Cancelled' AND completed_at IS NOT NULL"));
      TRY(rows, read_recording_rows(*read));
      finished = std::move(*rows);
    }
    // A cancelled row that had completed kept a real transcript: it becomes an ordinary completed recording.
    const auto now = platform::sys_clock().system_now();
    for (auto& r : finished) {
      r.status = RecordingStatus::completed;
      r.last_error_code.reset();
      r.last_error_message.reset();
      r.updated_at = now;
      TRY_VOID(update_recording_row(db, r));
    }
    TRY(neutralise, db.prepare("UPDATE recordings SET updated_at=?1, duration_ms=0, raw_audio_path=NULL, "
                               "processed_audio_path=NULL, transcript=NULL, request_started_at=NULL, "
                               "completed_at=NULL, usage_json=NULL, cost=NULL, generation_id=NULL, latency_ms=NULL, "
                               "status='failed', provider='', model='', attempt_count=0, "
                               "last_error_message='Cancelled', search_text='' WHERE last_error_code='Cancelled'"));
    TRY_VOID(neutralise->bind_text(1, format_rfc3339(now)));
    TRY_VOID(neutralise->run());
    constexpr std::string_view cancelled = "(SELECT id FROM recordings WHERE last_error_code='Cancelled')";
    TRY_VOID(run_sql(db, fmt::format("INSERT OR IGNORE INTO usage_suppressed(recording_id) "
                                     "SELECT id FROM recordings WHERE last_error_code='Cancelled'")));
    TRY_VOID(run_sql(db, fmt::format("DELETE FROM usage_attempts WHERE recording_id IN {}", cancelled)));
    TRY_VOID(run_sql(db, fmt::format("DELETE FROM usage_dictations WHERE recording_id IN {} "
                                     "OR (status='interrupted' AND recording_id NOT IN (SELECT id FROM recordings) "
                                     "AND recording_id NOT IN (SELECT recording_id FROM usage_attempts))",
                                     cancelled)));
    return run_sql(db, fmt::format("DELETE FROM transcription_attempts WHERE recording_id IN {}", cancelled));
  });
  if (!migrated) return migrated;
  // Best effort: an orphaned suppression row only costs a lookup, the next pruning retries it.
  (void)run_sql(db, "DELETE FROM usage_suppressed WHERE recording_id NOT IN (SELECT id FROM recordings)");
  return {};
}

Result<bool> prune_usage_before(Db& db, SystemTime cutoff) {
  const std::string bound = format_rfc3339(cutoff);
  TRY(tx, Transaction::begin(db));
  std::int64_t deleted = 0;
  for (const char* sql :
       {"DELETE FROM usage_dictations WHERE created_at < ?1", "DELETE FROM usage_attempts WHERE occurred_at < ?1"}) {
    TRY(stmt, db.prepare(sql));
    TRY_VOID(stmt->bind_text(1, bound));
    TRY_VOID(stmt->run());
    deleted += db.changes();
  }
  TRY_VOID(run_sql(db, "DELETE FROM usage_suppressed WHERE recording_id NOT IN (SELECT id FROM recordings)"));
  TRY_VOID(tx->commit());
  return deleted > 0;
}

Result<void> backfill_cost_estimates(Db& db) {
  TRY_VOID(db.exec("BEGIN IMMEDIATE;"));
  auto body = [&]() -> Result<void> {
    {
      TRY(marker, db.prepare("INSERT OR IGNORE INTO usage_meta(key, value) VALUES('openai-estimates-v1', 'done')"));
      TRY_VOID(marker->run());
    }
    if (db.changes() == 0) return db.exec("COMMIT;");
    struct Candidate {
      std::string attempt_id;
      std::string usage_json;
    };
    std::vector<Candidate> candidates;
    {
      // The matched attempt is the latest successful one that ended by the recording's completion; it qualifies
      // only when every later attempt number up to the attempt count is stored, so the usage belongs to it.
      TRY(select, db.prepare("SELECT ua.attempt_id, r.usage_json FROM recordings r "
                             "JOIN transcription_attempts m ON m.recording_id=r.id "
                             "JOIN usage_attempts ua ON ua.attempt_id=m.id AND ua.recording_id=r.id "
                             "WHERE r.provider='openai' AND r.model=?1 AND typeof(r.usage_json)='text' "
                             "AND m.id=(SELECT a.id FROM transcription_attempts a WHERE a.recording_id=r.id "
                             "AND a.outcome='success' AND a.ended_at IS NOT NULL AND r.completed_at IS NOT NULL "
                             "AND a.ended_at<=r.completed_at ORDER BY a.ended_at DESC, a.attempt_number DESC LIMIT 1) "
                             "AND r.attempt_count-m.attempt_number=(SELECT COUNT(DISTINCT b.attempt_number) "
                             "FROM transcription_attempts b WHERE b.recording_id=r.id "
                             "AND b.attempt_number>m.attempt_number AND b.attempt_number<=r.attempt_count) "
                             "AND ua.operation_kind='dictation' AND ua.cost_usd IS NULL "
                             "AND ua.estimated_openai_cost_usd IS NULL"));
      TRY_VOID(select->bind_text(1, "gpt-transcribe"));
      for (;;) {
        TRY(has_row, select->step());
        if (!*has_row) break;
        TRY(id, select->text(0));
        TRY(usage, select->text(1));
        candidates.push_back({std::move(*id), std::move(*usage)});
      }
    }
    std::vector<std::pair<std::string, double>> estimates;
    for (const auto& c : candidates) {
      if (auto cost = estimate_openai_cost_of_text(openai_transcription_model, c.usage_json))
        estimates.emplace_back(c.attempt_id, *cost);
    }
    TRY(update, db.prepare("UPDATE usage_attempts SET estimated_openai_cost_usd=?2 WHERE attempt_id=?1"));
    for (const auto& [id, cost] : estimates) {
      TRY_VOID(update->bind_text(1, id));
      TRY_VOID(update->bind_real(2, cost));
      TRY_VOID(update->run());
      TRY_VOID(update->reset());
    }
    return db.exec("COMMIT;");
  };
  auto done = body();
  if (!done && db.in_transaction()) (void)db.exec("ROLLBACK;");
  return done;
}

}  // namespace murmia::history::detail
