/*
 * Opens the history database and brings its schema to the current form: the folder and file are
 * made if missing, SQLite opens the path, and one fixed sequence of steps runs on the new
 * connection. That sequence runs at each open, so a step has to do no harm on a file that already
 * has its result. Its order matters, as later steps read columns and rows that earlier ones put in
 * place. The first error ends the open and closes the connection, so a HistoryStore is handed out
 * only after the whole sequence succeeded.
 */
#include "history/history_store.h"

#include <sqlite3.h>

#include "history/detail/listed_count.h"
#include "history/detail/retention_record.h"
#include "history/row_mapping.h"
#include "history/search_index.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace murmia::history {

using detail::Db;

namespace {

// A new file gets 16 KiB pages: the history page's totals and searches read every row, and larger pages halve
// the cost of that walk. Existing files keep the page size they were made with.
constexpr const char* schema_sql = R"sql(
PRAGMA page_size=16384;
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  raw_audio_path TEXT,
  processed_audio_path TEXT,
  transcript TEXT,
  status TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT,
  last_error_message TEXT,
  request_started_at TEXT,
  completed_at TEXT,
  usage_json TEXT,
  cost REAL,
  generation_id TEXT,
  latency_ms INTEGER,
  search_text TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS transcription_attempts (
  id TEXT PRIMARY KEY,
  recording_id TEXT NOT NULL,
  attempt_number INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  outcome TEXT NOT NULL,
  error_category TEXT,
  http_status INTEGER,
  latency_ms INTEGER,
  FOREIGN KEY(recording_id) REFERENCES recordings(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_recordings_created ON recordings(created_at);
CREATE INDEX IF NOT EXISTS idx_recordings_search ON recordings(model);
CREATE INDEX IF NOT EXISTS idx_attempts_recording ON transcription_attempts(recording_id);
CREATE TABLE IF NOT EXISTS usage_dictations (
  recording_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  model TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  cost_usd REAL
);
CREATE TABLE IF NOT EXISTS usage_attempts (
  attempt_id TEXT PRIMARY KEY,
  recording_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  model TEXT NOT NULL,
  cost_usd REAL
);
CREATE INDEX IF NOT EXISTS idx_usage_dictations_time ON usage_dictations(created_at);
CREATE INDEX IF NOT EXISTS idx_usage_attempts_time ON usage_attempts(occurred_at);
CREATE TABLE IF NOT EXISTS usage_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS usage_suppressed (
  recording_id TEXT PRIMARY KEY
);
)sql";

// Compares case-sensitively, so a column counts as present only when spelled exactly as in the
// ALTER statements here.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// These two columns are not in schema_sql, so a new file gets them here as well. SQLite has no IF
// NOT EXISTS for ADD COLUMN, hence the look at the column list first.
Result<void> migrate_usage_attempt_columns(Db& db) {
  auto columns = detail::table_columns(db, "usage_attempts");
  if (!columns) return std::unexpected(columns.error());
  if (!contains(*columns, "operation_kind")) {
    // SQLite adds a NOT NULL column only with a non-null default. Rows already stored thus become
    // 'dictation', the kind backfill_cost_estimates selects.
    if (auto ok = db.exec("ALTER TABLE usage_attempts ADD COLUMN operation_kind TEXT NOT NULL DEFAULT 'dictation' "
                          "CHECK(operation_kind IN ('dictation','compare'));");
        !ok)
      return std::unexpected(ok.error());
  }
  if (!contains(*columns, "estimated_openai_cost_usd")) {
    // Rows already stored get NULL, which passes the CHECK and means that no estimate has been
    // made yet.
    if (auto ok = db.exec("ALTER TABLE usage_attempts ADD COLUMN estimated_openai_cost_usd REAL "
                          "CHECK(estimated_openai_cost_usd >= 0);");
        !ok)
      return std::unexpected(ok.error());
  }
  return {};
}

// Must not be wrapped in a transaction: some steps issue BEGIN IMMEDIATE themselves, which SQLite
// refuses inside another one. Steps that succeeded before a failure stay in the file, and the next
// open passes over them.
Result<void> run_opening_sequence(Db& db) {
  // Set before the first statement, so that the schema script too waits for another connection's
  // lock.
  sqlite3_busy_timeout(db.handle(), static_cast<int>(busy_timeout.count()));
  // The script sets page_size before journal_mode because a database in WAL mode can no longer
  // change its page size. Foreign keys are a setting of the connection, not of the file, so they
  // need turning on at each open.
  if (auto ok = db.exec(schema_sql); !ok) return std::unexpected(ok.error());

  auto recording_columns = detail::table_columns(db, "recordings");
  if (!recording_columns) return std::unexpected(recording_columns.error());
  if (!contains(*recording_columns, "search_text")) {
    if (auto ok = db.exec("ALTER TABLE recordings ADD COLUMN search_text TEXT NOT NULL DEFAULT '';"); !ok)
      return std::unexpected(ok.error());
  }
  // Kept out of schema_sql because an older table has no search_text until the ALTER above has
  // run.
  if (auto ok = db.exec("CREATE INDEX IF NOT EXISTS idx_recordings_search_text ON recordings(search_text);"); !ok)
    return std::unexpected(ok.error());

  auto usage_columns = detail::table_columns(db, "usage_dictations");
  if (!usage_columns) return std::unexpected(usage_columns.error());
  if (!contains(*usage_columns, "prepared_duration_ms")) {
    if (auto ok = db.exec("ALTER TABLE usage_dictations ADD COLUMN prepared_duration_ms INTEGER "
                          "CHECK(prepared_duration_ms >= 0);");
        !ok)
      return std::unexpected(ok.error());
  }
  if (!contains(*usage_columns, "upload_duration_ms")) {
    if (auto ok = db.exec("ALTER TABLE usage_dictations ADD COLUMN upload_duration_ms INTEGER "
                          "CHECK(upload_duration_ms >= 0);");
        !ok)
      return std::unexpected(ok.error());
  }
  if (auto ok = migrate_usage_attempt_columns(db); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::migrate_search_fold(db); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::strip_nul_from_search_keys(db); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::open_search_index(db); !ok) return std::unexpected(ok.error());
  // Runs before remove_cancelled_recordings: it also makes usage rows for cancelled recordings,
  // which that step then deletes.
  if (auto ok = detail::backfill_usage_tables(db); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::remove_cancelled_recordings(db); !ok) return std::unexpected(ok.error());
  // Has no marker and prunes at each open. 7,776,000 seconds are 90 days, and pruning first spares
  // the estimates below any work on expired rows.
  if (auto ok = detail::prune_usage_before(db, platform::sys_clock().system_now() - usage_retention); !ok)
    return std::unexpected(ok.error());
  if (auto ok = detail::backfill_cost_estimates(db); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::install_retention_record(db); !ok) return std::unexpected(ok.error());
  // Comes after the cancelled rows are settled, so the first count includes those turned back into
  // ordinary recordings.
  if (auto ok = detail::install_listed_count(db); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

// The special members are defined here because the header only declares Db, and unique_ptr needs
// the complete type to destroy it. A moved-from store holds null, so its db() must not be called.
HistoryStore::HistoryStore(std::unique_ptr<Db> db) : db_(std::move(db)) {}
HistoryStore::HistoryStore(HistoryStore&& other) noexcept = default;
HistoryStore& HistoryStore::operator=(HistoryStore&& other) noexcept = default;
HistoryStore::~HistoryStore() = default;

Result<HistoryStore> open_history_database(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    auto made = platform::sys_fs().create_dir_all(path.parent_path());
    if (!made) return std::unexpected(storage_failed(made.error().text));
  }
  // The database holds every transcript: a new file is made the user's alone before SQLite opens it, and SQLite
  // gives its journal files the mode of the database.
  if (!platform::sys_fs().metadata(path, platform::Follow::no)) {
    auto created = platform::sys_fs().open(path, platform::OpenMode{.write = true, .create = true, .nofollow = true});
    if (!created) return std::unexpected(storage_failed(created.error().text));
    // Closed before SQLite opens the file: with POSIX locks, closing a second descriptor later
    // would drop the locks SQLite holds on it.
    if (auto closed = created->close(); !closed) return std::unexpected(storage_failed(closed.error().text));
  }
  auto db = Db::open(platform::path_text(path));
  if (!db) return std::unexpected(db.error());
  // Db lives on the heap, so references obtained from db() stay valid when the HistoryStore is
  // moved.
  auto store = std::make_unique<Db>(std::move(*db));
  if (auto ok = run_opening_sequence(*store); !ok) return std::unexpected(ok.error());
  return HistoryStore(std::move(store));
}

}  // namespace murmia::history
