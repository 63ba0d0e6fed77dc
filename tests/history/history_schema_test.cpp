// Opening a history file: the exact schema of a new file, what a second open leaves alone, and the failures.
#include <fstream>

#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace murmia::history::testing {
namespace {

// Everything PRAGMA tells about the tables: columns, indexes (with their columns) and foreign keys.
std::vector<std::string> describe_schema(RawDb& raw) {
  // The order of the entries is part of the result, because the tests compare whole vectors:
  // tables in the order listed here, and within each its columns by position, then its indexes by
  // name, then its foreign keys.
  std::vector<std::string> out;
  for (const std::string table : {"recordings", "transcription_attempts", "usage_dictations", "usage_attempts",
                                  "usage_meta", "usage_suppressed"}) {
    // A row reads position, name, type, not-null flag, default and primary key flag, so
    // "10|attempt_count|INTEGER|1|0|0" is a NOT NULL column with default 0 outside the primary
    // key.
    for (auto& row : raw.rows("PRAGMA table_info(" + table + ")")) out.push_back(table + " column " + row);
    // Sorted by name so that the order in which the indexes were created does not matter. The list
    // includes the automatic indexes SQLite makes for the TEXT primary keys.
    for (auto& index : raw.rows("SELECT name FROM pragma_index_list('" + table + "') ORDER BY name")) {
      std::string columns;
      // seqno is the column's place within the index. Sorting by it makes a changed column order
      // in a composite index show up as a difference.
      for (auto& c : raw.rows("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno")) columns += c + ",";
      out.push_back(table + " index " + index + " (" + columns + ")");
    }
    // The last three values are the update action, the delete action and the match rule: "NO
    // ACTION|CASCADE|NONE" means that only deleting the parent row reaches the child rows.
    for (auto& row : raw.rows("PRAGMA foreign_key_list(" + table + ")")) out.push_back(table + " fk " + row);
  }
  return out;
}

// Must stay in the order describe_schema produces. The primary key columns show 0 for not-null
// because SQLite reports that flag only where it is declared or implied, which a TEXT primary key
// does not do. Text defaults appear as SQL literals, quotes included.
const std::vector<std::string> expected_schema = {
    "recordings column 0|id|TEXT|0|NULL|1",
    "recordings column 1|created_at|TEXT|1|NULL|0",
    "recordings column 2|updated_at|TEXT|1|NULL|0",
    "recordings column 3|duration_ms|INTEGER|1|NULL|0",
    "recordings column 4|raw_audio_path|TEXT|0|NULL|0",
    "recordings column 5|processed_audio_path|TEXT|0|NULL|0",
    "recordings column 6|transcript|TEXT|0|NULL|0",
    "recordings column 7|status|TEXT|1|NULL|0",
    "recordings column 8|provider|TEXT|1|NULL|0",
    "recordings column 9|model|TEXT|1|NULL|0",
    "recordings column 10|attempt_count|INTEGER|1|0|0",
    "recordings column 11|last_error_code|TEXT|0|NULL|0",
    "recordings column 12|last_error_message|TEXT|0|NULL|0",
    "recordings column 13|request_started_at|TEXT|0|NULL|0",
    "recordings column 14|completed_at|TEXT|0|NULL|0",
    "recordings column 15|usage_json|TEXT|0|NULL|0",
    "recordings column 16|cost|REAL|0|NULL|0",
    "recordings column 17|generation_id|TEXT|0|NULL|0",
    "recordings column 18|latency_ms|INTEGER|0|NULL|0",
    "recordings column 19|search_text|TEXT|1|''|0",
    "recordings index idx_recordings_created (created_at,)",
    "recordings index idx_recordings_processed_audio (processed_audio_path,)",
    "recordings index idx_recordings_raw_audio (raw_audio_path,)",
    "recordings index idx_recordings_search (model,)",
    "recordings index idx_recordings_search_text (search_text,)",
    "recordings index sqlite_autoindex_recordings_1 (id,)",
    "transcription_attempts column 0|id|TEXT|0|NULL|1",
    "transcription_attempts column 1|recording_id|TEXT|1|NULL|0",
    "transcription_attempts column 2|attempt_number|INTEGER|1|NULL|0",
    "transcription_attempts column 3|started_at|TEXT|1|NULL|0",
    "transcription_attempts column 4|ended_at|TEXT|0|NULL|0",
    "transcription_attempts column 5|outcome|TEXT|1|NULL|0",
    "transcription_attempts column 6|error_category|TEXT|0|NULL|0",
    "transcription_attempts column 7|http_status|INTEGER|0|NULL|0",
    "transcription_attempts column 8|latency_ms|INTEGER|0|NULL|0",
    "transcription_attempts index idx_attempts_recording (recording_id,)",
    "transcription_attempts index sqlite_autoindex_transcription_attempts_1 (id,)",
    "transcription_attempts fk 0|0|recordings|recording_id|id|NO ACTION|CASCADE|NONE",
    "usage_dictations column 0|recording_id|TEXT|0|NULL|1",
    "usage_dictations column 1|created_at|TEXT|1|NULL|0",
    "usage_dictations column 2|model|TEXT|1|NULL|0",
    "usage_dictations column 3|duration_ms|INTEGER|1|NULL|0",
    "usage_dictations column 4|status|TEXT|1|NULL|0",
    "usage_dictations column 5|cost_usd|REAL|0|NULL|0",
    "usage_dictations column 6|prepared_duration_ms|INTEGER|0|NULL|0",
    "usage_dictations column 7|upload_duration_ms|INTEGER|0|NULL|0",
    "usage_dictations index idx_usage_dictations_time (created_at,)",
    "usage_dictations index sqlite_autoindex_usage_dictations_1 (recording_id,)",
    "usage_attempts column 0|attempt_id|TEXT|0|NULL|1",
    "usage_attempts column 1|recording_id|TEXT|1|NULL|0",
    "usage_attempts column 2|occurred_at|TEXT|1|NULL|0",
    "usage_attempts column 3|model|TEXT|1|NULL|0",
    "usage_attempts column 4|cost_usd|REAL|0|NULL|0",
    "usage_attempts column 5|operation_kind|TEXT|1|'dictation'|0",
    "usage_attempts column 6|estimated_openai_cost_usd|REAL|0|NULL|0",
    "usage_attempts index idx_usage_attempts_time (occurred_at,)",
    "usage_attempts index sqlite_autoindex_usage_attempts_1 (attempt_id,)",
    "usage_meta column 0|key|TEXT|0|NULL|1",
    "usage_meta column 1|value|TEXT|1|NULL|0",
    "usage_meta index sqlite_autoindex_usage_meta_1 (key,)",
    "usage_suppressed column 0|recording_id|TEXT|0|NULL|1",
    "usage_suppressed index sqlite_autoindex_usage_suppressed_1 (recording_id,)",
};

using HistorySchema = HistoryTest;

TEST_F(HistorySchema, NewFolderGetsTheExactSchemaAndReopeningChangesNothing) {
  // Neither folder above the file is created here, so the open has to make both.
  const auto nested = dir.path() / "Murmia" / "deeper" / "history.sqlite";
  // Declared outside the block because it must outlive the first store and its raw connection,
  // both of which close before the file is opened again.
  std::vector<std::string> first_sql;
  {
    auto store = open_history_database(nested);
    ASSERT_TRUE(store) << store.error().detail();
    RawDb raw(nested);
    EXPECT_EQ(describe_schema(raw), expected_schema);
    // A new file with no rows already carries all five markers.
    EXPECT_EQ(raw.rows("SELECT key || '=' || value FROM usage_meta ORDER BY key"),
              (std::vector<std::string>{"backfill-v1=done", "openai-estimates-v1=done", "remove-cancelled-v2=done",
                                        "search-fold-v2=done", "search-index-v1=done"}));
    // WAL mode is recorded in the file itself, so this separate connection sees what the store
    // set.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    // The CHECK constraints live in the stored definitions.
    const std::string attempts_sql = raw.one("SELECT sql FROM sqlite_master WHERE name='usage_attempts'");
    // The search is for the exact text, so a definition with the same meaning but different
    // spacing fails here too.
    EXPECT_NE(attempts_sql.find("CHECK(operation_kind IN ('dictation','compare'))"), std::string::npos);
    EXPECT_NE(attempts_sql.find("CHECK(estimated_openai_cost_usd >= 0)"), std::string::npos);
    const std::string dictations_sql = raw.one("SELECT sql FROM sqlite_master WHERE name='usage_dictations'");
    EXPECT_NE(dictations_sql.find("CHECK(prepared_duration_ms >= 0)"), std::string::npos);
    EXPECT_NE(dictations_sql.find("CHECK(upload_duration_ms >= 0)"), std::string::npos);
    // Covers what describe_schema leaves out, such as triggers and tables not in its list.
    // Automatic indexes have a NULL sql, and joining NULL with || would turn the whole line into
    // NULL, hence the COALESCE.
    first_sql = raw.rows("SELECT type || ' ' || name || ' ' || COALESCE(sql,'') FROM sqlite_master ORDER BY name");
  }
  auto again = open_history_database(nested);
  ASSERT_TRUE(again) << again.error().detail();
  RawDb raw(nested);
  EXPECT_EQ(describe_schema(raw), expected_schema);
  EXPECT_EQ(raw.rows("SELECT type || ' ' || name || ' ' || COALESCE(sql,'') FROM sqlite_master ORDER BY name"),
            first_sql);
  // Together with the five markers checked after the first open, this shows that reopening added
  // none and removed none.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_meta"), "5");
}

TEST_F(HistorySchema, ForeignKeysAreOnSoAttemptsFollowTheirRecordingButUsageRowsStay) {
  auto store = open();
  ASSERT_TRUE(insert_recording(store, make_recording(numbered_id(1), fixture_now)));
  const auto attempt = make_attempt("a1", numbered_id(1), 1, fixture_now, std::nullopt);
  ASSERT_TRUE(insert_transcription_attempt(store, attempt, 0.01, std::nullopt, std::nullopt));
  // usage_suppressed is filled by hand; it has no foreign key, so its row does not depend on a
  // recording.
  ASSERT_TRUE(
      store.db().exec("INSERT INTO usage_suppressed(recording_id) VALUES('00000000-0000-4000-8000-000000000001')"));
  // Has to run on the store's own connection: SQLite switches foreign keys on per connection, so a
  // delete through RawDb would test that connection's setting instead. Plain SQL also keeps the
  // library's deletion code out of it, leaving only the schema to act.
  ASSERT_TRUE(store.db().exec("DELETE FROM recordings"));
  RawDb raw(db_path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM transcription_attempts"), "0");
  // No usage table declares a foreign key, so the cascade that emptied transcription_attempts
  // stops short of them.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_suppressed"), "1");
}

TEST_F(HistorySchema, FailuresAreStorageFailedWithTheUnderlyingText) {
  // A file where the folder should be: the folder cannot be created and no database appears.
  murmia::testing::write_file(dir / "blocked", "x");
  auto blocked = open_history_database(dir.path() / "blocked" / "history.sqlite");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::StorageFailed);
  // Only a fragment is compared, because the rest of the message depends on the platform.
  EXPECT_NE(blocked.error().detail().find("os error"), std::string::npos) << blocked.error().detail();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocked" / "history.sqlite"));

  // A damaged file answers with the engine's own text.
  murmia::testing::write_file(db_path(), std::string(4096, 'x'));
  // The content matters: SQLite would take an empty file for a new database, whereas 4096 bytes
  // without its header are refused once the file is read.
  auto damaged = open_history_database(db_path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), ErrorKind::StorageFailed);
  EXPECT_EQ(damaged.error().detail(), "file is not a database");
}

TEST_F(HistorySchema, AWriteLockHeldElsewhereFailsWithTheEngineText) {
  // Opened before the lock is taken, so that the insert is the only write to meet it.
  auto store = open();
  RawDb raw(db_path());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and leave
  // the insert unhindered.
  raw.exec("BEGIN IMMEDIATE");
  // The busy wait is the engine's own; keep it short here so the test stays quick.
  sqlite3_busy_timeout(store.db().handle(), 1);
  auto inserted = insert_recording(store, make_recording(numbered_id(1), fixture_now));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().detail(), "database is locked");
  // Ends the other transaction without having written anything, so whatever the lookup finds could
  // only come from the failed insert.
  raw.exec("ROLLBACK");
  auto found = find_recording(store, numbered_id(1));
  // Two levels are checked: the lookup itself succeeded, and the optional inside it is empty.
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "nothing of the failed insert stays";
}

}  // namespace
}  // namespace murmia::history::testing
