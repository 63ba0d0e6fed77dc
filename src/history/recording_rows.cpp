/*
 * Maps recordings between their C++ form and the database, and keeps the usage tables in step with
 * them. Reads find columns by name and build whole records, failing on the first column that
 * cannot be read. Writes touch several tables, so the bodies that do the work are separate from
 * the public functions that wrap them in a transaction. The usage_suppressed table links these
 * writes: cancelling a recording adds its id, storing attempts checks for it, and inserting or
 * deleting the recording clears it.
 */
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "history/history_store.h"

#include "history/row_mapping.h"
#include "history/search_index.h"
#include "history/search_text.h"
#include "platform/clock.h"

namespace murmia::history {

using detail::Db;
using detail::Stmt;

namespace {

// Keeps an absent time absent, so that it can be bound as an optional text and end up as NULL
// rather than as some default date.
std::optional<std::string> formatted(const std::optional<SystemTime>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339(*t);
}

// Gives the current time in the stored text form. Cancelling and storing an attempt stamp
// updated_at with it, whereas inserts and full updates store the updated_at that the caller put in
// the record.
std::string now_text() { return format_rfc3339(platform::sys_clock().system_now()); }

}  // namespace

// Gives the text used both in the status columns and in the JSON, so changing a word here also
// affects rows already stored. Processing leaves the switch and shares the last return with any
// value outside the enum.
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

// Reverses recording_status_text. The match is exact and case-sensitive, and there is no failure
// result: unknown text, such as "Completed" with a capital, reads as processing.
RecordingStatus parse_recording_status(std::string_view text) {
  if (text == "completed") return RecordingStatus::completed;
  if (text == "failed") return RecordingStatus::failed;
  if (text == "interrupted") return RecordingStatus::interrupted;
  return RecordingStatus::processing;
}

// Builds the value of the search_text column from the transcript, the error message, the error
// code and the model, with absent texts counted as empty. The column is a derived copy, so a write
// that changes one of these four fields must also store a new key, as the insert and the update
// here do.
std::string recording_search_key(const HistoryRecording& r) {
  return fold_search_text(
      {r.transcript.value_or(""), r.last_error_message.value_or(""), r.last_error_code.value_or(""), r.model});
}

namespace detail {

namespace {

// The columns of a `recordings` row in the order the row is mapped; each is found by name once per statement,
// since a name lookup walks every column and a whole-history read would repeat it for every row.
constexpr std::array<std::string_view, 19> recording_columns = {"id",
                                                                "created_at",
                                                                "updated_at",
                                                                "duration_ms",
                                                                "raw_audio_path",
                                                                "processed_audio_path",
                                                                "transcript",
                                                                "status",
                                                                "provider",
                                                                "model",
                                                                "attempt_count",
                                                                "last_error_code",
                                                                "last_error_message",
                                                                "request_started_at",
                                                                "completed_at",
                                                                "usage_json",
                                                                "cost",
                                                                "generation_id",
                                                                "latency_ms"};
using ColumnIndexes = std::array<int, recording_columns.size()>;

// Turns the column names into positions for one statement. Slot k of the result belongs to name k
// of recording_columns, whatever order the statement returns its columns in, and a single missing
// column fails the whole lookup.
Result<ColumnIndexes> find_recording_columns(const Stmt& stmt) {
  ColumnIndexes out{};
  for (std::size_t k = 0; k < recording_columns.size(); ++k) {
    auto i = stmt.column_index(recording_columns[k]);
    if (!i) return std::unexpected(i.error());
    out[k] = *i;
  }
  return out;
}

// Reads the row the statement currently stands on. Fields are taken through a running position, so
// the reads below must follow the order of recording_columns exactly: id uses at[0], created_at
// at[1], and so on to latency_ms at at[18]. Adding, dropping or moving a read without the same
// change in the array shifts every later field into the wrong column.
Result<HistoryRecording> map_recording_row(const Stmt& stmt, const ColumnIndexes& at) {
  HistoryRecording r;
  std::size_t next = 0;
  auto text = [&]() { return stmt.text(at[next++]); };
  auto opt_text = [&]() { return stmt.opt_text(at[next++]); };
  auto integer = [&]() { return stmt.integer(at[next++]); };
  // Keeps three outcomes apart: a failed read is an error, NULL is a successful but empty time,
  // and other text is converted.
  auto opt_time = [&]() -> Result<std::optional<SystemTime>> {
    auto t = opt_text();
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::optional<SystemTime>{};
    return std::optional<SystemTime>(read_stored_time(**t));
  };

  auto id = text();
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto created = text();
  if (!created) return std::unexpected(created.error());
  r.created_at = read_stored_time(*created);
  auto updated = text();
  if (!updated) return std::unexpected(updated.error());
  r.updated_at = read_stored_time(*updated);
  auto duration = integer();
  if (!duration) return std::unexpected(duration.error());
  r.duration_ms = *duration;
  auto raw = opt_text();
  if (!raw) return std::unexpected(raw.error());
  r.raw_audio_path = std::move(*raw);
  auto processed = opt_text();
  if (!processed) return std::unexpected(processed.error());
  r.processed_audio_path = std::move(*processed);
  auto transcript = opt_text();
  if (!transcript) return std::unexpected(transcript.error());
  r.transcript = std::move(*transcript);
  auto status = text();
  if (!status) return std::unexpected(status.error());
  // A status this code does not know does not fail the row; it comes back as processing, and a
  // later full update would store that word in its place.
  r.status = parse_recording_status(*status);
  auto provider = text();
  if (!provider) return std::unexpected(provider.error());
  r.provider = std::move(*provider);
  auto model = text();
  if (!model) return std::unexpected(model.error());
  r.model = std::move(*model);
  auto attempts = integer();
  if (!attempts) return std::unexpected(attempts.error());
  r.attempt_count = *attempts;
  auto code = opt_text();
  if (!code) return std::unexpected(code.error());
  r.last_error_code = std::move(*code);
  auto message = opt_text();
  if (!message) return std::unexpected(message.error());
  r.last_error_message = std::move(*message);
  auto started = opt_time();
  if (!started) return std::unexpected(started.error());
  r.request_started_at = *started;
  auto completed = opt_time();
  if (!completed) return std::unexpected(completed.error());
  r.completed_at = *completed;
  auto usage = opt_text();
  if (!usage) return std::unexpected(usage.error());
  r.usage_json = std::move(*usage);
  // This read and the latency read go to the statement directly instead of through a helper, so
  // each has to advance the position itself.
  auto cost = stmt.opt_real(at[next++]);
  if (!cost) return std::unexpected(cost.error());
  r.cost = *cost;
  auto generation = opt_text();
  if (!generation) return std::unexpected(generation.error());
  r.generation_id = std::move(*generation);
  auto latency = stmt.opt_integer(at[next++]);
  if (!latency) return std::unexpected(latency.error());
  r.latency_ms = *latency;
  return r;
}

}  // namespace

// Looks the columns up and maps one row. The statement must already have been stepped onto a row,
// as find_recording does; this function does not step it.
Result<HistoryRecording> read_recording_row(const Stmt& stmt) {
  auto columns = find_recording_columns(stmt);
  if (!columns) return std::unexpected(columns.error());
  return map_recording_row(stmt, *columns);
}

// Steps the statement to its end and collects each row. The result is all or nothing: an error at
// the fifth row discards the four already read.
Result<std::vector<HistoryRecording>> read_recording_rows(Stmt& stmt) {
  std::vector<HistoryRecording> rows;
  std::optional<ColumnIndexes> columns;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return rows;
    // The lookup waits for the first row and is then reused for the rest, so an empty result
    // returns an empty list without looking up a single column.
    if (!columns) {
      auto found = find_recording_columns(stmt);
      if (!found) return std::unexpected(found.error());
      columns = *found;
    }
    auto row = map_recording_row(stmt, *columns);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Overwrites a stored recording with the given record and then carries the model, duration and
// status over to its usage row. It opens no transaction, so a caller that needs both updates to
// stand or fall together must hold one. The result is false when no recording has this id.
Result<bool> update_recording_row(Db& db, const HistoryRecording& r) {
  const std::string key = recording_search_key(r);
  // The creation time is not among the assignments, so a changed created_at in the record is
  // ignored. Parameter 1 is the id in the WHERE clause, and the assigned values start at 2.
  auto update = db.prepare(
      "UPDATE recordings SET updated_at=?2, duration_ms=?3, raw_audio_path=?4, "
      "processed_audio_path=?5, transcript=?6, status=?7, provider=?8, model=?9, "
      "attempt_count=?10, last_error_code=?11, last_error_message=?12, request_started_at=?13, "
      "completed_at=?14, usage_json=?15, cost=?16, generation_id=?17, latency_ms=?18, "
      "search_text=?19 WHERE id=?1");
  if (!update) return std::unexpected(update.error());
  if (auto ok = update->bind_text(1, r.id); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_text(2, format_rfc3339(r.updated_at)); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_int(3, r.duration_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(4, r.raw_audio_path); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(5, r.processed_audio_path); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(6, r.transcript); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_text(7, recording_status_text(r.status)); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_text(8, r.provider); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_text(9, r.model); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_int(10, r.attempt_count); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(11, r.last_error_code); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(12, r.last_error_message); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(13, formatted(r.request_started_at)); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(14, formatted(r.completed_at)); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(15, r.usage_json); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_real(16, r.cost); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_text(17, r.generation_id); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_opt_int(18, r.latency_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = update->bind_text(19, key); !ok) return std::unexpected(ok.error());
  if (auto ok = update->run(); !ok) return std::unexpected(ok.error());
  // The count must be read before another statement changes it. SQLite counts matched rows even
  // when the values stay the same, so zero means that the id is unknown, not that nothing
  // differed. In that case the usage row is left alone.
  if (db.changes() == 0) return false;

  // A usage row that carries its own cost was billed under its model; keep that model.
  auto usage = db.prepare(
      "UPDATE usage_dictations SET model=CASE WHEN cost_usd IS NULL THEN ?2 ELSE model END, "
      "duration_ms=?3, status=?4 WHERE recording_id=?1");
  if (!usage) return std::unexpected(usage.error());
  if (auto ok = usage->bind_text(1, r.id); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_text(2, r.model); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_int(3, r.duration_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_text(4, recording_status_text(r.status)); !ok) return std::unexpected(ok.error());
  // The number of usage rows hit is not checked. After a cancellation has deleted the usage row,
  // this update matches nothing and the function still reports true for the recording.
  if (auto ok = usage->run(); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace detail

// The bodies of the writes below: each runs inside write_transaction's transaction.
static Result<void> insert_recording_rows(HistoryStore& store, const HistoryRecording& r) {
  // Adds the recording, lifts any suppression of its id and makes sure that a usage row exists.
  // The first failing statement ends the function, so the surrounding transaction is what ties the
  // three steps together.
  Db& db = store.db();
  auto insert = db.prepare(
      "INSERT INTO recordings(id, created_at, updated_at, duration_ms, raw_audio_path, "
      "processed_audio_path, transcript, status, provider, model, attempt_count, "
      "last_error_code, last_error_message, request_started_at, completed_at, usage_json, cost, "
      "generation_id, latency_ms, search_text) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)");
  if (!insert) return std::unexpected(insert.error());
  // Formatted once and bound twice, so the recording and its usage row carry the identical
  // creation text.
  const std::string created = format_rfc3339(r.created_at);
  if (auto ok = insert->bind_text(1, r.id); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(2, created); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(3, format_rfc3339(r.updated_at)); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_int(4, r.duration_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(5, r.raw_audio_path); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(6, r.processed_audio_path); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(7, r.transcript); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(8, recording_status_text(r.status)); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(9, r.provider); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(10, r.model); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_int(11, r.attempt_count); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(12, r.last_error_code); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(13, r.last_error_message); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(14, formatted(r.request_started_at)); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(15, formatted(r.completed_at)); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(16, r.usage_json); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_real(17, r.cost); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(18, r.generation_id); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_int(19, r.latency_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(20, recording_search_key(r)); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->run(); !ok) return std::unexpected(ok.error());

  // A suppression may remain from an earlier cancellation of the same id. If it stayed,
  // insert_transcription_attempt_rows would silently skip every attempt of the new recording.
  auto unsuppress = db.prepare("DELETE FROM usage_suppressed WHERE recording_id=?1");
  if (!unsuppress) return std::unexpected(unsuppress.error());
  if (auto ok = unsuppress->bind_text(1, r.id); !ok) return std::unexpected(ok.error());
  if (auto ok = unsuppress->run(); !ok) return std::unexpected(ok.error());

  // The cost starts as NULL, which lets later updates still change the model of this row. If a
  // usage row for the id already exists, it is kept as it is, including its cost and its model,
  // and the insert still succeeds.
  auto usage = db.prepare(
      "INSERT INTO usage_dictations(recording_id, created_at, model, duration_ms, status, cost_usd) "
      "VALUES(?1,?2,?3,?4,?5,NULL) ON CONFLICT(recording_id) DO NOTHING");
  if (!usage) return std::unexpected(usage.error());
  if (auto ok = usage->bind_text(1, r.id); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_text(2, created); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_text(3, r.model); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_int(4, r.duration_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_text(5, recording_status_text(r.status)); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->run(); !ok) return std::unexpected(ok.error());
  return {};
}

// Does the same two updates on the store's connection without opening a transaction. Use
// commit_recording_update when there is no surrounding one.
Result<bool> update_recording_row(HistoryStore& store, const HistoryRecording& recording) {
  return detail::update_recording_row(store.db(), recording);
}

// An unknown id is a success with an empty optional; an error means that the query or the mapping
// of the row failed. Selecting all columns is fine here because the mapping goes by name, not by
// position.
Result<std::optional<HistoryRecording>> find_recording(HistoryStore& store, std::string_view id) {
  auto stmt = store.db().prepare("SELECT * FROM recordings WHERE id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, id); !ok) return std::unexpected(ok.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<HistoryRecording>{};
  auto row = detail::read_recording_row(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<HistoryRecording>(std::move(*row));
}

// Loads the whole history into memory, newest first. The sort compares the stored created_at
// values as they are, so it relies on the time texts sorting in time order, and rows with equal
// times have no fixed order among themselves.
Result<std::vector<HistoryRecording>> list_all_recordings(HistoryStore& store) {
  auto stmt = store.db().prepare("SELECT * FROM recordings ORDER BY created_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  return detail::read_recording_rows(*stmt);
}

// Empties a recording but keeps its row, with only the id and the creation time surviving from
// before. The status becomes failed with the code 'Cancelled', and the search text is cleared so
// that the old transcript can no longer be found through it. The id is then suppressed and its
// attempt and usage rows are deleted, so an attempt that finishes after the cancellation is not
// recorded.
static Result<bool> mark_recording_cancelled_rows(HistoryStore& store, std::string_view id) {
  Db& db = store.db();
  auto tomb = db.prepare(
      "UPDATE recordings SET updated_at=?2, duration_ms=0, raw_audio_path=NULL, "
      "processed_audio_path=NULL, transcript=NULL, status='failed', provider='', model='', "
      "attempt_count=0, last_error_code='Cancelled', last_error_message='Cancelled', "
      "request_started_at=NULL, completed_at=NULL, usage_json=NULL, cost=NULL, "
      "generation_id=NULL, latency_ms=NULL, search_text='' WHERE id=?1");
  if (!tomb) return std::unexpected(tomb.error());
  if (auto ok = tomb->bind_text(1, id); !ok) return std::unexpected(ok.error());
  if (auto ok = tomb->bind_text(2, now_text()); !ok) return std::unexpected(ok.error());
  if (auto ok = tomb->run(); !ok) return std::unexpected(ok.error());
  // Saved now because the statements in the loop replace the count. It only decides the return
  // value: for an id without a recording the loop still runs, so the id is suppressed although the
  // result is false.
  const bool changed = db.changes() > 0;
  // Each statement takes the id as its only parameter, which is what lets one loop bind them all.
  // IGNORE makes a second cancellation of the same id pass without a duplicate error.
  for (const char* sql :
       {"INSERT OR IGNORE INTO usage_suppressed(recording_id) VALUES(?1)",
        "DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
        "DELETE FROM usage_dictations WHERE recording_id=?1"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_text(1, id); !ok) return std::unexpected(ok.error());
    if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
  }
  return changed;
}

// Fetches the recording before deleting, so that the caller gets the last stored state, for
// instance the audio paths, which cannot be looked up afterwards. If that read fails, nothing is
// deleted.
static Result<std::optional<HistoryRecording>> delete_recording_rows_of(HistoryStore& store, std::string_view id) {
  auto before = find_recording(store, id);
  if (!before) return std::unexpected(before.error());
  Db& db = store.db();
  // The rows that refer to the recording go first and the recording itself last. Unlike a
  // cancellation, this also removes the suppression entry, so nothing about the id stays in these
  // five tables. For an unknown id the deletes still run and clear leftovers, and the result is an
  // empty optional.
  for (const char* sql :
       {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
        "DELETE FROM usage_dictations WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
        "DELETE FROM recordings WHERE id=?1"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_text(1, id); !ok) return std::unexpected(ok.error());
    if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
  }
  return std::move(*before);
}

// Runs the recording insert, the lifted suppression and the usage insert as one transaction.
Result<void> insert_recording(HistoryStore& store, const HistoryRecording& r) {
  return detail::write_transaction(store.db(), [&] { return insert_recording_rows(store, r); });
}

// Differs from update_recording_row only in bringing its own transaction, so that the recording
// and its usage row change together.
Result<bool> commit_recording_update(HistoryStore& store, const HistoryRecording& recording) {
  return detail::write_transaction(store.db(), [&] { return detail::update_recording_row(store.db(), recording); });
}

// Blanking the row and suppressing the id belong in one transaction: between the two, a finishing
// attempt would still find a recording that accepts it.
Result<bool> mark_recording_cancelled(HistoryStore& store, std::string_view id) {
  return detail::write_transaction(store.db(), [&] { return mark_recording_cancelled_rows(store, id); });
}

// Returns the recording as it was read inside the same transaction that deletes it, so no other
// write can come between the copy and the deletion.
Result<std::optional<HistoryRecording>> delete_recording_rows(HistoryStore& store, std::string_view id) {
  return detail::write_transaction(store.db(), [&] { return delete_recording_rows_of(store, id); });
}

// Counts the stored attempt rows, which can differ from the recording's attempt_count, since that
// holds the highest attempt number. With attempts 1 and 3 stored, this gives 2 while attempt_count
// is at least 3.
Result<std::int64_t> count_recording_attempts(HistoryStore& store, std::string_view recording_id) {
  auto stmt = store.db().prepare("SELECT COUNT(*) FROM transcription_attempts WHERE recording_id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, recording_id); !ok) return std::unexpected(ok.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::int64_t{0};
  return stmt->integer(0);
}

// Stores one attempt, raises the attempt count of its recording and adds a usage row with the
// costs. The first insert decides whether the other two steps happen at all.
static Result<void> insert_transcription_attempt_rows(HistoryStore& store, const TranscriptionAttempt& a,
                                                      std::optional<double> cost,
                                                      const std::optional<std::string>& model,
                                                      std::optional<double> estimate) {
  Db& db = store.db();
  // A recording that is gone or suppressed (cancelled, or present at a usage reset) gets no rows at all.
  auto insert = db.prepare(
      "INSERT INTO transcription_attempts(id, recording_id, attempt_number, started_at, "
      "ended_at, outcome, error_category, http_status, latency_ms) "
      "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9 "
      "WHERE EXISTS(SELECT 1 FROM recordings WHERE id=?2) "
      "AND NOT EXISTS(SELECT 1 FROM usage_suppressed WHERE recording_id=?2)");
  if (!insert) return std::unexpected(insert.error());
  const std::string started = format_rfc3339(a.started_at);
  const std::optional<std::string> ended = formatted(a.ended_at);
  if (auto ok = insert->bind_text(1, a.id); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(2, a.recording_id); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_int(3, a.attempt_number); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(4, started); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(5, ended); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_text(6, a.outcome); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_text(7, a.error_category); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_int(8, a.http_status); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->bind_opt_int(9, a.latency_ms); !ok) return std::unexpected(ok.error());
  if (auto ok = insert->run(); !ok) return std::unexpected(ok.error());
  // No inserted row means that the WHERE conditions refused the attempt. That is reported as
  // success, so a caller cannot tell from the result whether the attempt was stored.
  if (db.changes() == 0) return {};

  // MAX keeps the count from falling when attempts arrive out of order: with a count of 3, storing
  // attempt 2 leaves 3, and storing attempt 4 makes it 4. The update time is the time of this
  // write, not a time taken from the attempt.
  auto count = db.prepare("UPDATE recordings SET attempt_count=MAX(attempt_count, ?1), updated_at=?2 WHERE id=?3");
  if (!count) return std::unexpected(count.error());
  if (auto ok = count->bind_int(1, a.attempt_number); !ok) return std::unexpected(ok.error());
  if (auto ok = count->bind_text(2, now_text()); !ok) return std::unexpected(ok.error());
  if (auto ok = count->bind_text(3, a.recording_id); !ok) return std::unexpected(ok.error());
  if (auto ok = count->run(); !ok) return std::unexpected(ok.error());

  // Without a model from the caller, the usage row takes the one the recording has at this moment;
  // as a copy, it does not follow later changes to the recording. The actual and the estimated
  // cost are stored separately, and either may be NULL. A usage row that already exists for the
  // attempt id is left untouched.
  auto usage = db.prepare(
      "INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd, "
      "estimated_openai_cost_usd) "
      "SELECT ?1, ?2, ?3, COALESCE(?4, (SELECT model FROM recordings WHERE id=?2)), ?5, ?6 "
      "WHERE EXISTS(SELECT 1 FROM recordings WHERE id=?2) "
      "AND NOT EXISTS(SELECT 1 FROM usage_suppressed WHERE recording_id=?2) "
      "ON CONFLICT(attempt_id) DO NOTHING");
  if (!usage) return std::unexpected(usage.error());
  if (auto ok = usage->bind_text(1, a.id); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_text(2, a.recording_id); !ok) return std::unexpected(ok.error());
  // Usage is dated by the end of the attempt, or by its start when no end is known.
  if (auto ok = usage->bind_text(3, ended.value_or(started)); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_opt_text(4, model); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_opt_real(5, cost); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->bind_opt_real(6, estimate); !ok) return std::unexpected(ok.error());
  if (auto ok = usage->run(); !ok) return std::unexpected(ok.error());
  return {};
}

// The lambda refers to the parameters by reference, which works because the transaction has run
// and returned its result before they go out of scope.
Result<void> insert_transcription_attempt(HistoryStore& store, const TranscriptionAttempt& a,
                                          std::optional<double> cost, std::optional<std::string> model,
                                          std::optional<double> estimate) {
  return detail::write_transaction(store.db(),
                                   [&] { return insert_transcription_attempt_rows(store, a, cost, model, estimate); });
}

// Passes the store's connection on and, unlike the writes above, opens no transaction at this
// level.
Result<bool> prune_usage_before(HistoryStore& store, SystemTime cutoff) {
  return detail::prune_usage_before(store.db(), cutoff);
}

}  // namespace murmia::history
