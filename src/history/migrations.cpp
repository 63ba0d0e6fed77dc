// The one-time data migrations of older history files and the usage pruning. Each migration reads its source
// rows completely before its first write and commits its marker row in the same transaction as its changes, so
// a file has either the marker and every change, or neither (and the next open repeats it).
#include <fmt/format.h>

#include "core/openai_cost.h"
#include "history/row_mapping.h"
#include "history/search_index.h"
#include "history/search_text.h"
#include "platform/clock.h"

namespace murmia::history::detail {
namespace {

// For a single statement without parameters whose rows, if there are any, are not wanted.
Result<void> run_sql(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

// The row's existence is the whole marker; its value is not looked at.
Result<bool> marker_present(Db& db, std::string_view key) {
  auto stmt = db.prepare("SELECT 1 FROM usage_meta WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, key); !ok) return std::unexpected(ok.error());
  return stmt->step();
}

Result<void> insert_marker(Db& db, std::string_view key) {
  auto stmt = db.prepare("INSERT OR IGNORE INTO usage_meta(key, value) VALUES(?1, 'done')");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, key); !ok) return std::unexpected(ok.error());
  return stmt->run();
}

// BEGIN IMMEDIATE, skip when the marker exists, else run `steps`, write the marker and commit. A failure after
// the begin rolls back (ignoring the rollback's own result) and returns the first error.
template <class Steps>
Result<void> run_marked(Db& db, std::string_view key, Steps steps) {
  // IMMEDIATE takes the write lock before the marker is read. Two connections opening the same
  // file therefore cannot both find it absent: the second waits, then sees the marker the first
  // one committed.
  if (auto ok = db.exec("BEGIN IMMEDIATE;"); !ok) return std::unexpected(ok.error());
  auto body = [&]() -> Result<void> {
    auto present = marker_present(db, key);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
      // `steps` runs inside this transaction, so it must not begin or commit one of its own.
      if (auto ok = steps(); !ok) return std::unexpected(ok.error());
      if (auto ok = insert_marker(db, key); !ok) return std::unexpected(ok.error());
    }
    return db.exec("COMMIT;");
  };
  auto done = body();
  // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
  // would then be an error too. A COMMIT that failed on a lock leaves it open, and it is rolled
  // back here.
  if (!done && db.in_transaction()) (void)db.exec("ROLLBACK;");
  return done;
}

}  // namespace

// Folds the search key again, from its pieces, for every row that `where` selects.
Result<void> refold_search_keys(Db& db, std::string_view where) {
  // `where` is pasted into the SQL as it is, so it must be a constant fragment with its leading
  // space, or empty. No transaction is opened here: under run_marked the updates share the
  // caller's, otherwise each commits alone.
  struct Row {
    std::string id;
    std::string key;
  };
  std::vector<Row> rows;
  {
    // The inner block destroys the SELECT before the first UPDATE. SQLite does not define whether
    // a running scan sees rows of the same table that change under it.
    auto read = db.prepare(
        fmt::format("SELECT id,transcript,last_error_message,last_error_code,model FROM recordings{}", where));
    if (!read) return std::unexpected(read.error());
    for (;;) {
      auto has_row = read->step();
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) break;
      auto id = read->text(0);
      if (!id) return std::unexpected(id.error());
      auto transcript = read->opt_text(1);
      if (!transcript) return std::unexpected(transcript.error());
      auto message = read->opt_text(2);
      if (!message) return std::unexpected(message.error());
      auto code = read->opt_text(3);
      if (!code) return std::unexpected(code.error());
      auto model = read->text(4);
      if (!model) return std::unexpected(model.error());
      // A NULL piece goes in as an empty one, so the fold is always given four pieces in the same
      // order. That order has to match the key made when a recording is written, or old and new
      // rows would differ in what a search finds.
      rows.push_back({std::move(*id),
                      fold_search_text({transcript->value_or(""), message->value_or(""), code->value_or(""), *model})});
    }
  }
  if (rows.empty()) return {};
  auto update = db.prepare("UPDATE recordings SET search_text=?2 WHERE id=?1");
  if (!update) return std::unexpected(update.error());
  for (const auto& row : rows) {
    if (auto ok = update->bind_text(1, row.id); !ok) return std::unexpected(ok.error());
    if (auto ok = update->bind_text(2, row.key); !ok) return std::unexpected(ok.error());
    if (auto ok = update->run(); !ok) return std::unexpected(ok.error());
    // A statement that has been stepped must be reset before SQLite accepts new bindings for the
    // next row.
    if (auto ok = update->reset(); !ok) return std::unexpected(ok.error());
  }
  return {};
}

// Refolds the whole table once per file. A change to what fold_search_text produces needs a new
// marker name, or files that already carry this one keep their older keys.
Result<void> migrate_search_fold(Db& db) {
  return run_marked(db, "search-fold-v2", [&]() -> Result<void> { return refold_search_keys(db, ""); });
}

// Keys written before the fold dropped NUL still hold it, and LIKE stops reading them there. Only those rows are
// folded again from their pieces; every other key stays as it was.
Result<void> strip_nul_from_search_keys(Db& db) {
  // Needs no marker: a refolded key holds no NUL and stops matching, so later opens find nothing
  // to do. After an interruption, the rows not yet reached still match and are taken at the next
  // open.
  return refold_search_keys(db, " WHERE instr(search_text, char(0)) > 0");
}

// Fills the two usage ledgers from the recordings and their attempts, then moves each known cost
// to the attempt that earned it. The inserts skip ids the ledgers already have, so existing usage
// rows are not doubled.
Result<void> backfill_usage_tables(Db& db) {
  return run_marked(db, "backfill-v1", [&]() -> Result<void> {
    struct Row {
      std::string id;
      std::string created_at;
      std::int64_t attempt_count;
    };
    std::vector<Row> rows;
    {
      auto read = db.prepare("SELECT id,created_at,attempt_count FROM recordings");
      if (!read) return std::unexpected(read.error());
      for (;;) {
        auto has_row = read->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        auto id = read->text(0);
        if (!id) return std::unexpected(id.error());
        auto created = read->text(1);
        if (!created) return std::unexpected(created.error());
        auto count = read->integer(2);
        if (!count) return std::unexpected(count.error());
        rows.push_back({std::move(*id), std::move(*created), *count});
      }
    }
    // The recording's cost is first put on the dictation row. It stays there if no successful
    // attempt is found to carry it.
    if (auto ok =
            run_sql(db,
                    "INSERT INTO usage_dictations(recording_id, created_at, model, duration_ms, status, cost_usd) "
                    "SELECT id, created_at, model, duration_ms, status, cost FROM recordings r "
                    "WHERE NOT EXISTS(SELECT 1 FROM usage_dictations u WHERE u.recording_id=r.id)");
        !ok)
      return std::unexpected(ok.error());
    // An attempt row stores neither model nor cost, hence 'unknown' and NULL. One without an end
    // time is dated by its start, as occurred_at may not be NULL.
    if (auto ok = run_sql(db,
                          "INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd) "
                          "SELECT a.id, a.recording_id, COALESCE(a.ended_at, a.started_at), 'unknown', NULL "
                          "FROM transcription_attempts a "
                          "WHERE EXISTS(SELECT 1 FROM recordings r WHERE r.id=a.recording_id) "
                          "AND NOT EXISTS(SELECT 1 FROM usage_attempts u WHERE u.attempt_id=a.id)");
        !ok)
      return std::unexpected(ok.error());
    // Requests counted on a recording but never stored as attempts get rebuilt rows of their own.
    auto count = db.prepare("SELECT COUNT(*) FROM transcription_attempts WHERE recording_id=?1");
    if (!count) return std::unexpected(count.error());
    auto legacy = db.prepare(
        "INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd) "
        "SELECT ?1, ?2, ?3, 'unknown', NULL "
        "WHERE NOT EXISTS(SELECT 1 FROM usage_attempts WHERE attempt_id=?1)");
    if (!legacy) return std::unexpected(legacy.error());
    for (const auto& row : rows) {
      if (auto ok = count->bind_text(1, row.id); !ok) return std::unexpected(ok.error());
      auto has_count = count->step();
      if (!has_count) return std::unexpected(has_count.error());
      std::int64_t stored = 0;
      if (*has_count) {
        auto n = count->integer(0);
        if (!n) return std::unexpected(n.error());
        stored = *n;
      }
      if (auto ok = count->reset(); !ok) return std::unexpected(ok.error());
      // With attempt_count 3 and one stored attempt, k runs over 2 and 3 and gives two rows. With
      // three or more stored, the loop does not run.
      for (std::int64_t k = stored + 1; k <= row.attempt_count; ++k) {
        // The id is built from the recording and k, so the same gap gives the same id each time.
        // It matches no stored attempt, and the cost step below therefore cannot choose such a
        // row.
        if (auto ok = legacy->bind_text(1, fmt::format("legacy:{}:{}", row.id, k)); !ok)
          return std::unexpected(ok.error());
        if (auto ok = legacy->bind_text(2, row.id); !ok) return std::unexpected(ok.error());
        // The request's own time is unknown, so the row takes the recording's creation time and is
        // pruned by that.
        if (auto ok = legacy->bind_text(3, row.created_at); !ok) return std::unexpected(ok.error());
        if (auto ok = legacy->run(); !ok) return std::unexpected(ok.error());
        if (auto ok = legacy->reset(); !ok) return std::unexpected(ok.error());
      }
    }
    // The usage ledger has no index on recording_id: the statements below use IN over a subquery (one
    // temporary index) rather than a correlated lookup per row, which would take hours on a large history.
    // The recording's cost goes to its latest successful attempt.
    if (auto ok = run_sql(db,
                          "UPDATE usage_attempts SET cost_usd=(SELECT r.cost FROM recordings r "
                          "WHERE r.id=usage_attempts.recording_id) "
                          "WHERE cost_usd IS NULL AND attempt_id=(SELECT a.id FROM transcription_attempts a "
                          "WHERE a.recording_id=usage_attempts.recording_id AND a.outcome='success' "
                          "ORDER BY COALESCE(a.ended_at, a.started_at) DESC, a.attempt_number DESC LIMIT 1)");
        !ok)
      return std::unexpected(ok.error());
    // Leaves each cost in one ledger, so that adding up both does not count it twice. A recording
    // of 0.02 with a successful attempt ends with 0.02 on the attempt and NULL on the dictation;
    // without such an attempt, 0.02 stays on the dictation.
    return run_sql(db,
                   "UPDATE usage_dictations SET cost_usd=NULL WHERE recording_id IN "
                   "(SELECT recording_id FROM usage_attempts WHERE cost_usd IS NOT NULL)");
  });
}

// Splits the rows marked 'Cancelled' in two: those with a completion time become ordinary
// recordings, and the rest become empty tombstones without usage.
Result<void> remove_cancelled_recordings(Db& db) {
  auto migrated = run_marked(db, "remove-cancelled-v2", [&]() -> Result<void> {
    std::vector<HistoryRecording> finished;
    {
      // Has to be read before the tombstone UPDATE below, which clears completed_at and would
      // leave nothing to tell the two groups apart.
      auto read = db.prepare("SELECT * FROM recordings WHERE last_error_code='Cancelled' AND completed_at IS NOT NULL");
      if (!read) return std::unexpected(read.error());
      auto rows = read_recording_rows(*read);
      if (!rows) return std::unexpected(rows.error());
      finished = std::move(*rows);
    }
    // A cancelled row that had completed kept a real transcript: it becomes an ordinary completed recording.
    const auto now = platform::sys_clock().system_now();
    // Clearing last_error_code is what protects these rows: each later statement selects its
    // recordings by that code, so they keep their transcript, attempts and usage.
    for (auto& r : finished) {
      r.status = RecordingStatus::completed;
      r.last_error_code.reset();
      r.last_error_message.reset();
      r.updated_at = now;
      if (auto ok = update_recording_row(db, r); !ok) return std::unexpected(ok.error());
    }
    // last_error_code is left alone because it is the tombstone's mark. provider, model and
    // search_text are NOT NULL columns, so they are emptied with '' where the nullable ones take
    // NULL.
    auto neutralise = db.prepare(
        "UPDATE recordings SET updated_at=?1, duration_ms=0, raw_audio_path=NULL, "
        "processed_audio_path=NULL, transcript=NULL, request_started_at=NULL, "
        "completed_at=NULL, usage_json=NULL, cost=NULL, generation_id=NULL, latency_ms=NULL, "
        "status='failed', provider='', model='', attempt_count=0, "
        "last_error_message='Cancelled', search_text='' WHERE last_error_code='Cancelled'");
    if (!neutralise) return std::unexpected(neutralise.error());
    if (auto ok = neutralise->bind_text(1, format_rfc3339(now)); !ok) return std::unexpected(ok.error());
    if (auto ok = neutralise->run(); !ok) return std::unexpected(ok.error());
    // The tombstones stay in recordings, so this subquery gives the same ids to each statement
    // that uses it.
    constexpr std::string_view cancelled = "(SELECT id FROM recordings WHERE last_error_code='Cancelled')";
    // Suppressing the ids keeps an attempt that finishes later from bringing usage back for a
    // cancelled recording.
    if (auto ok = run_sql(db, fmt::format("INSERT OR IGNORE INTO usage_suppressed(recording_id) "
                                          "SELECT id FROM recordings WHERE last_error_code='Cancelled'"));
        !ok)
      return std::unexpected(ok.error());
    // Comes before the dictation rows, because the next statement asks which recordings still have
    // usage attempts.
    if (auto ok = run_sql(db, fmt::format("DELETE FROM usage_attempts WHERE recording_id IN {}", cancelled)); !ok)
      return std::unexpected(ok.error());
    // The second condition also removes interrupted dictations whose recording is gone and which
    // have no usage attempt left, so nothing refers to them any more.
    if (auto ok =
            run_sql(db, fmt::format("DELETE FROM usage_dictations WHERE recording_id IN {} "
                                    "OR (status='interrupted' AND recording_id NOT IN (SELECT id FROM recordings) "
                                    "AND recording_id NOT IN (SELECT recording_id FROM usage_attempts))",
                                    cancelled));
        !ok)
      return std::unexpected(ok.error());
    // Deleted explicitly, since ON DELETE CASCADE acts only when the recording row itself is
    // deleted, and the tombstone stays.
    return run_sql(db, fmt::format("DELETE FROM transcription_attempts WHERE recording_id IN {}", cancelled));
  });
  if (!migrated) return migrated;
  // Best effort: an orphaned suppression row only costs a lookup, the next pruning retries it.
  (void)run_sql(db, "DELETE FROM usage_suppressed WHERE recording_id NOT IN (SELECT id FROM recordings)");
  return {};
}

// Times are compared as text, so the stored ones and `cutoff` must share a format that sorts by
// time. A row exactly at the cutoff is kept.
Result<bool> prune_usage_before(Db& db, SystemTime cutoff) {
  const std::string bound = format_rfc3339(cutoff);
  return write_transaction(db, [&]() -> Result<bool> {
    std::int64_t deleted = 0;
    // Each ledger goes by its own time. A dictation created just before the cutoff can lose its
    // row while an attempt made after it keeps its own.
    for (const char* sql :
         {"DELETE FROM usage_dictations WHERE created_at < ?1", "DELETE FROM usage_attempts WHERE occurred_at < ?1"}) {
      auto stmt = db.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto ok = stmt->bind_text(1, bound); !ok) return std::unexpected(ok.error());
      if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
      // Read straight after the run, because the next DELETE replaces the number. Suppression rows
      // are not added, so removing only those returns false.
      deleted += db.changes();
    }
    // The suppression of a tombstone still in recordings is kept, however old it is.
    if (auto ok = run_sql(db, "DELETE FROM usage_suppressed WHERE recording_id NOT IN (SELECT id FROM recordings)");
        !ok) {
      return std::unexpected(ok.error());
    }
    return deleted > 0;
  });
}

// Adds an estimated cost to past attempts that have no reported one. It joins on usage_attempts,
// so backfill_usage_tables has to run earlier for older files to have rows to match.
Result<void> backfill_cost_estimates(Db& db) {
  if (auto ok = db.exec("BEGIN IMMEDIATE;"); !ok) return std::unexpected(ok.error());
  auto body = [&]() -> Result<void> {
    {
      // Here the marker is inserted first and the insert itself is the test. A later failure rolls
      // it back with everything else, so the next open tries again.
      auto marker = db.prepare("INSERT OR IGNORE INTO usage_meta(key, value) VALUES('openai-estimates-v1', 'done')");
      if (!marker) return std::unexpected(marker.error());
      if (auto ok = marker->run(); !ok) return std::unexpected(ok.error());
    }
    // Changes are 1 for a fresh marker and 0 when it was already there. No other write may come
    // between the insert and this check.
    if (db.changes() == 0) return db.exec("COMMIT;");
    struct Candidate {
      std::string attempt_id;
      std::string usage_json;
    };
    std::vector<Candidate> candidates;
    {
      // The matched attempt is the latest successful one that ended by the recording's completion; it qualifies
      // only when every later attempt number up to the attempt count is stored, so the usage belongs to it.
      auto select = db.prepare(
          "SELECT ua.attempt_id, r.usage_json FROM recordings r "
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
          "AND ua.estimated_openai_cost_usd IS NULL");
      // With attempt_count 3 and matched attempt 1, the difference is 2, so attempts 2 and 3 must
      // both be stored. If only 3 is, the count is 1 and the recording gets no estimate.
      if (!select) return std::unexpected(select.error());
      if (auto ok = select->bind_text(1, "gpt-transcribe"); !ok) return std::unexpected(ok.error());
      for (;;) {
        auto has_row = select->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        auto id = select->text(0);
        if (!id) return std::unexpected(id.error());
        auto usage = select->text(1);
        if (!usage) return std::unexpected(usage.error());
        candidates.push_back({std::move(*id), std::move(*usage)});
      }
    }
    std::vector<std::pair<std::string, double>> estimates;
    for (const auto& c : candidates) {
      // Usage text that gives no estimate is passed over and its attempt keeps NULL. The marker is
      // committed all the same, so it is not tried again.
      if (auto cost = estimate_openai_cost_of_text(openai_transcription_model, c.usage_json))
        estimates.emplace_back(c.attempt_id, *cost);
    }
    // Estimates have a column of their own, so a computed amount is not mistaken for a cost the
    // provider reported.
    auto update = db.prepare("UPDATE usage_attempts SET estimated_openai_cost_usd=?2 WHERE attempt_id=?1");
    if (!update) return std::unexpected(update.error());
    for (const auto& [id, cost] : estimates) {
      if (auto ok = update->bind_text(1, id); !ok) return std::unexpected(ok.error());
      // The column's CHECK rejects a negative amount; one such value would fail the run and roll
      // back every estimate with the marker.
      if (auto ok = update->bind_real(2, cost); !ok) return std::unexpected(ok.error());
      if (auto ok = update->run(); !ok) return std::unexpected(ok.error());
      if (auto ok = update->reset(); !ok) return std::unexpected(ok.error());
    }
    return db.exec("COMMIT;");
  };
  auto done = body();
  if (!done && db.in_transaction()) (void)db.exec("ROLLBACK;");
  return done;
}

}  // namespace murmia::history::detail
