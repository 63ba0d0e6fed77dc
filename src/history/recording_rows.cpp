#include <cmath>

#include <nlohmann/json.hpp>

#include "history/history_store.h"

#include "history/row_mapping.h"
#include "history/search_text.h"
#include "history/try.h"
#include "platform/clock.h"

namespace murmia::history {

using detail::Db;
using detail::Stmt;
using detail::Transaction;

namespace {

std::optional<std::string> formatted(const std::optional<SystemTime>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339(*t);
}

std::string now_text() { return format_rfc3339(platform::sys_clock().system_now()); }

}  // namespace

std::string_view recording_status_text(RecordingStatus status) {
  switch (status) {
    case RecordingStatus::completed:
      return "completed";
    case RecordingStatus::failed:
      return "failed";
    case RecordingStatus::interrupted:
      return "interrupted";
    case RecordingStatus::processing:
      break;
  }
  return "processing";
}

RecordingStatus parse_recording_status(std::string_view text) {
  if (text == "completed") return RecordingStatus::completed;
  if (text == "failed") return RecordingStatus::failed;
  if (text == "interrupted") return RecordingStatus::interrupted;
  return RecordingStatus::processing;
}

std::string recording_search_key(const HistoryRecording& r) {
  return fold_search_text(
      {r.transcript.value_or(""), r.last_error_message.value_or(""), r.last_error_code.value_or(""), r.model});
}

namespace detail {

Result<HistoryRecording> read_recording_row(const Stmt& stmt) {
  HistoryRecording r;
  auto text = [&](std::string_view name) -> Result<std::string> {
    TRY(i, stmt.column_index(name));
    return stmt.text(*i);
  };
  auto opt_text = [&](std::string_view name) -> Result<std::optional<std::string>> {
    TRY(i, stmt.column_index(name));
    return stmt.opt_text(*i);
  };
  auto integer = [&](std::string_view name) -> Result<std::int64_t> {
    TRY(i, stmt.column_index(name));
    return stmt.integer(*i);
  };
  auto opt_time = [&](std::string_view name) -> Result<std::optional<SystemTime>> {
    TRY(t, opt_text(name));
    if (!*t) return std::optional<SystemTime>{};
    return std::optional<SystemTime>(read_stored_time(**t));
  };

  TRY(id, text("id"));
  r.id = std::move(*id);
  TRY(created, text("created_at"));
  r.created_at = read_stored_time(*created);
  TRY(updated, text("updated_at"));
  r.updated_at = read_stored_time(*updated);
  TRY(duration, integer("duration_ms"));
  r.duration_ms = *duration;
  TRY(raw, opt_text("raw_audio_path"));
  r.raw_audio_path = std::move(*raw);
  TRY(processed, opt_text("processed_audio_path"));
  r.processed_audio_path = std::move(*processed);
  TRY(transcript, opt_text("transcript"));
  r.transcript = std::move(*transcript);
  TRY(status, text("status"));
  r.status = parse_recording_status(*status);
  TRY(provider, text("provider"));
  r.provider = std::move(*provider);
  TRY(model, text("model"));
  r.model = std::move(*model);
  TRY(attempts, integer("attempt_count"));
  r.attempt_count = *attempts;
  TRY(code, opt_text("last_error_code"));
  r.last_error_code = std::move(*code);
  TRY(message, opt_text("last_error_message"));
  r.last_error_message = std::move(*message);
  TRY(started, opt_time("request_started_at"));
  r.request_started_at = *started;
  TRY(completed, opt_time("completed_at"));
  r.completed_at = *completed;
  TRY(usage, opt_text("usage_json"));
  r.usage_json = std::move(*usage);
  TRY(cost_index, stmt.column_index("cost"));
  TRY(cost, stmt.opt_real(*cost_index));
  r.cost = *cost;
  TRY(generation, opt_text("generation_id"));
  r.generation_id = std::move(*generation);
  TRY(latency_index, stmt.column_index("latency_ms"));
  TRY(latency, stmt.opt_integer(*latency_index));
  r.latency_ms = *latency;
  return r;
}

Result<std::vector<HistoryRecording>> read_recording_rows(Stmt& stmt) {
  std::vector<HistoryRecording> rows;
  for (;;) {
    TRY(has_row, stmt.step());
    if (!*has_row) return rows;
    TRY(row, read_recording_row(stmt));
    rows.push_back(std::move(*row));
  }
}

Result<bool> update_recording_row(Db& db, const HistoryRecording& r) {
  const std::string key = recording_search_key(r);
  TRY(update, db.prepare("UPDATE recordings SET updated_at=?2, duration_ms=?3, raw_audio_path=?4, "
                         "processed_audio_path=?5, transcript=?6, status=?7, provider=?8, model=?9, "
                         "attempt_count=?10, last_error_code=?11, last_error_message=?12, request_started_at=?13, "
                         "completed_at=?14, usage_json=?15, cost=?16, generation_id=?17, latency_ms=?18, "
                         "search_text=?19 WHERE id=?1"));
  TRY_VOID(update->bind_text(1, r.id));
  TRY_VOID(update->bind_text(2, format_rfc3339(r.updated_at)));
  TRY_VOID(update->bind_int(3, r.duration_ms));
  TRY_VOID(update->bind_opt_text(4, r.raw_audio_path));
  TRY_VOID(update->bind_opt_text(5, r.processed_audio_path));
  TRY_VOID(update->bind_opt_text(6, r.transcript));
  TRY_VOID(update->bind_text(7, recording_status_text(r.status)));
  TRY_VOID(update->bind_text(8, r.provider));
  TRY_VOID(update->bind_text(9, r.model));
  TRY_VOID(update->bind_int(10, r.attempt_count));
  TRY_VOID(update->bind_opt_text(11, r.last_error_code));
  TRY_VOID(update->bind_opt_text(12, r.last_error_message));
  TRY_VOID(update->bind_opt_text(13, formatted(r.request_started_at)));
  TRY_VOID(update->bind_opt_text(14, formatted(r.completed_at)));
  TRY_VOID(update->bind_opt_text(15, r.usage_json));
  TRY_VOID(update->bind_opt_real(16, r.cost));
  TRY_VOID(update->bind_opt_text(17, r.generation_id));
  TRY_VOID(update->bind_opt_int(18, r.latency_ms));
  TRY_VOID(update->bind_text(19, key));
  TRY_VOID(update->run());
  if (db.changes() == 0) return false;

  // A usage row that carries its own cost was billed under its model; keep that model.
  TRY(usage, db.prepare("UPDATE usage_dictations SET model=CASE WHEN cost_usd IS NULL THEN ?2 ELSE model END, "
                        "duration_ms=?3, status=?4 WHERE recording_id=?1"));
  TRY_VOID(usage->bind_text(1, r.id));
  TRY_VOID(usage->bind_text(2, r.model));
  TRY_VOID(usage->bind_int(3, r.duration_ms));
  TRY_VOID(usage->bind_text(4, recording_status_text(r.status)));
  TRY_VOID(usage->run());
  return true;
}

}  // namespace detail

Result<void> insert_recording(HistoryStore& store, const HistoryRecording& r) {
  Db& db = store.db();
  TRY(tx, Transaction::begin(db));
  TRY(insert, db.prepare("INSERT INTO recordings(id, created_at, updated_at, duration_ms, raw_audio_path, "
                         "processed_audio_path, transcript, status, provider, model, attempt_count, "
                         "last_error_code, last_error_message, request_started_at, completed_at, usage_json, cost, "
                         "generation_id, latency_ms, search_text) "
                         "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)"));
  const std::string created = format_rfc3339(r.created_at);
  TRY_VOID(insert->bind_text(1, r.id));
  TRY_VOID(insert->bind_text(2, created));
  TRY_VOID(insert->bind_text(3, format_rfc3339(r.updated_at)));
  TRY_VOID(insert->bind_int(4, r.duration_ms));
  TRY_VOID(insert->bind_opt_text(5, r.raw_audio_path));
  TRY_VOID(insert->bind_opt_text(6, r.processed_audio_path));
  TRY_VOID(insert->bind_opt_text(7, r.transcript));
  TRY_VOID(insert->bind_text(8, recording_status_text(r.status)));
  TRY_VOID(insert->bind_text(9, r.provider));
  TRY_VOID(insert->bind_text(10, r.model));
  TRY_VOID(insert->bind_int(11, r.attempt_count));
  TRY_VOID(insert->bind_opt_text(12, r.last_error_code));
  TRY_VOID(insert->bind_opt_text(13, r.last_error_message));
  TRY_VOID(insert->bind_opt_text(14, formatted(r.request_started_at)));
  TRY_VOID(insert->bind_opt_text(15, formatted(r.completed_at)));
  TRY_VOID(insert->bind_opt_text(16, r.usage_json));
  TRY_VOID(insert->bind_opt_real(17, r.cost));
  TRY_VOID(insert->bind_opt_text(18, r.generation_id));
  TRY_VOID(insert->bind_opt_int(19, r.latency_ms));
  TRY_VOID(insert->bind_text(20, recording_search_key(r)));
  TRY_VOID(insert->run());

  TRY(unsuppress, db.prepare("DELETE FROM usage_suppressed WHERE recording_id=?1"));
  TRY_VOID(unsuppress->bind_text(1, r.id));
  TRY_VOID(unsuppress->run());

  TRY(usage, db.prepare("INSERT INTO usage_dictations(recording_id, created_at, model, duration_ms, status, cost_usd) "
                        "VALUES(?1,?2,?3,?4,?5,NULL) ON CONFLICT(recording_id) DO NOTHING"));
  TRY_VOID(usage->bind_text(1, r.id));
  TRY_VOID(usage->bind_text(2, created));
  TRY_VOID(usage->bind_text(3, r.model));
  TRY_VOID(usage->bind_int(4, r.duration_ms));
  TRY_VOID(usage->bind_text(5, recording_status_text(r.status)));
  TRY_VOID(usage->run());
  return tx->commit();
}

Result<bool> update_recording_row(HistoryStore& store, const HistoryRecording& recording) {
  return detail::update_recording_row(store.db(), recording);
}

Result<bool> commit_recording_update(HistoryStore& store, const HistoryRecording& recording) {
  TRY(tx, Transaction::begin(store.db()));
  TRY(changed, detail::update_recording_row(store.db(), recording));
  TRY_VOID(tx->commit());
  return *changed;
}

Result<std::optional<HistoryRecording>> find_recording(HistoryStore& store, std::string_view id) {
  TRY(stmt, store.db().prepare("SELECT * FROM recordings WHERE id=?1"));
  TRY_VOID(stmt->bind_text(1, id));
  TRY(has_row, stmt->step());
  if (!*has_row) return std::optional<HistoryRecording>{};
  TRY(row, detail::read_recording_row(*stmt));
  return std::optional<HistoryRecording>(std::move(*row));
}

Result<std::vector<HistoryRecording>> list_all_recordings(HistoryStore& store) {
  TRY(stmt, store.db().prepare("SELECT * FROM recordings ORDER BY created_at DESC"));
  return detail::read_recording_rows(*stmt);
}

Result<bool> mark_recording_cancelled(HistoryStore& store, std::string_view id) {
  Db& db = store.db();
  TRY(tx, Transaction::begin(db));
  TRY(tomb, db.prepare("UPDATE recordings SET updated_at=?2, duration_ms=0, raw_audio_path=NULL, "
                       "processed_audio_path=NULL, transcript=NULL, status='failed', provider='', model='', "
                       "attempt_count=0, last_error_code='Cancelled', last_error_message='Cancelled', "
                       "request_started_at=NULL, completed_at=NULL, usage_json=NULL, cost=NULL, "
                       "generation_id=NULL, latency_ms=NULL, search_text='' WHERE id=?1"));
  TRY_VOID(tomb->bind_text(1, id));
  TRY_VOID(tomb->bind_text(2, now_text()));
  TRY_VOID(tomb->run());
  const bool changed = db.changes() > 0;
  for (const char* sql :
       {"INSERT OR IGNORE INTO usage_suppressed(recording_id) VALUES(?1)",
        "DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
        "DELETE FROM usage_dictations WHERE recording_id=?1"}) {
    TRY(stmt, db.prepare(sql));
    TRY_VOID(stmt->bind_text(1, id));
    TRY_VOID(stmt->run());
  }
  TRY_VOID(tx->commit());
  return changed;
}

Result<std::optional<HistoryRecording>> delete_recording_rows(HistoryStore& store, std::string_view id) {
  TRY(before, find_recording(store, id));
  Db& db = store.db();
  TRY(tx, Transaction::begin(db));
  for (const char* sql :
       {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
        "DELETE FROM usage_dictations WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
        "DELETE FROM recordings WHERE id=?1"}) {
    TRY(stmt, db.prepare(sql));
    TRY_VOID(stmt->bind_text(1, id));
    TRY_VOID(stmt->run());
  }
  TRY_VOID(tx->commit());
  return std::move(*before);
}

Result<std::int64_t> count_recording_attempts(HistoryStore& store, std::string_view recording_id) {
  TRY(stmt, store.db().prepare("SELECT COUNT(*) FROM transcription_attempts WHERE recording_id=?1"));
  TRY_VOID(stmt->bind_text(1, recording_id));
  TRY(has_row, stmt->step());
  if (!*has_row) return std::int64_t{0};
  return stmt->integer(0);
}

Result<void> insert_transcription_attempt(HistoryStore& store, const TranscriptionAttempt& a,
                                          std::optional<double> cost, std::optional<std::string> model,
                                          std::optional<double> estimate) {
  Db& db = store.db();
  TRY(tx, Transaction::begin(db));
  // A recording that is gone or suppressed (cancelled, or present at a usage reset) gets no rows at all.
  TRY(insert, db.prepare("INSERT INTO transcription_attempts(id, recording_id, attempt_number, started_at, "
                         "ended_at, outcome, error_category, http_status, latency_ms) "
                         "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9 "
                         "WHERE EXISTS(SELECT 1 FROM recordings WHERE id=?2) "
                         "AND NOT EXISTS(SELECT 1 FROM usage_suppressed WHERE recording_id=?2)"));
  const std::string started = format_rfc3339(a.started_at);
  const std::optional<std::string> ended = formatted(a.ended_at);
  TRY_VOID(insert->bind_text(1, a.id));
  TRY_VOID(insert->bind_text(2, a.recording_id));
  TRY_VOID(insert->bind_int(3, a.attempt_number));
  TRY_VOID(insert->bind_text(4, started));
  TRY_VOID(insert->bind_opt_text(5, ended));
  TRY_VOID(insert->bind_text(6, a.outcome));
  TRY_VOID(insert->bind_opt_text(7, a.error_category));
  TRY_VOID(insert->bind_opt_int(8, a.http_status));
  TRY_VOID(insert->bind_opt_int(9, a.latency_ms));
  TRY_VOID(insert->run());
  if (db.changes() == 0) return tx->commit();

  TRY(count, db.prepare("UPDATE recordings SET attempt_count=MAX(attempt_count, ?1), updated_at=?2 WHERE id=?3"));
  TRY_VOID(count->bind_int(1, a.attempt_number));
  TRY_VOID(count->bind_text(2, now_text()));
  TRY_VOID(count->bind_text(3, a.recording_id));
  TRY_VOID(count->run());

  TRY(usage, db.prepare("INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd, "
                        "estimated_openai_cost_usd) "
                        "SELECT ?1, ?2, ?3, COALESCE(?4, (SELECT model FROM recordings WHERE id=?2)), ?5, ?6 "
                        "WHERE EXISTS(SELECT 1 FROM recordings WHERE id=?2) "
                        "AND NOT EXISTS(SELECT 1 FROM usage_suppressed WHERE recording_id=?2) "
                        "ON CONFLICT(attempt_id) DO NOTHING"));
  TRY_VOID(usage->bind_text(1, a.id));
  TRY_VOID(usage->bind_text(2, a.recording_id));
  TRY_VOID(usage->bind_text(3, ended.value_or(started)));
  TRY_VOID(usage->bind_opt_text(4, model));
  TRY_VOID(usage->bind_opt_real(5, cost));
  TRY_VOID(usage->bind_opt_real(6, estimate));
  TRY_VOID(usage->run());
  return tx->commit();
}

Result<bool> prune_usage_before(HistoryStore& store, SystemTime cutoff) {
  return detail::prune_usage_before(store.db(), cutoff);
}

}  // namespace murmia::history
