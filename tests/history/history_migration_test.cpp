// Files left by earlier versions of the program: each one-time migration runs once, exactly as it should.
#include "history_fixture.h"

namespace murmia::history::testing {
namespace {

// The shape before search keys, the usage timing columns and the request kinds existed.
constexpr const char* oldest_schema = R"sql(
CREATE TABLE recordings (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL, raw_audio_path TEXT, processed_audio_path TEXT, transcript TEXT,
  status TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT, last_error_message TEXT, request_started_at TEXT, completed_at TEXT, usage_json TEXT,
  cost REAL, generation_id TEXT, latency_ms INTEGER);
CREATE TABLE transcription_attempts (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL, attempt_number INTEGER NOT NULL,
  started_at TEXT NOT NULL, ended_at TEXT, outcome TEXT NOT NULL, error_category TEXT, http_status INTEGER,
  latency_ms INTEGER, FOREIGN KEY(recording_id) REFERENCES recordings(id) ON DELETE CASCADE);
CREATE TABLE usage_dictations (recording_id TEXT PRIMARY KEY, created_at TEXT NOT NULL, model TEXT NOT NULL,
  duration_ms INTEGER NOT NULL, status TEXT NOT NULL, cost_usd REAL);
CREATE TABLE usage_attempts (attempt_id TEXT PRIMARY KEY, recording_id TEXT NOT NULL, occurred_at TEXT NOT NULL,
  model TEXT NOT NULL, cost_usd REAL);
)sql";

// id, transcript, status, provider, model, attempt_count, last_error_code, completed_at, usage_json, cost
constexpr const char* oldest_rows = R"sql(
INSERT INTO recordings VALUES
 ('r1','2025-12-20T10:00:00+00:00','2025-12-20T10:00:00+00:00',1000,'r1.raw.wav',NULL,'Three tries','failed',
  'openrouter','m-a',3,'ProviderUnavailable','busy',NULL,NULL,NULL,NULL,NULL,NULL),
 ('r2','2025-12-20T11:00:00+00:00','2025-12-20T11:00:00+00:00',1000,'r2.raw.wav',NULL,'Paid','completed',
  'openrouter','m-b',2,NULL,NULL,NULL,'2025-12-20T11:00:10+00:00',NULL,0.02,NULL,NULL),
 ('r3','2025-12-20T12:00:00+00:00','2025-12-20T12:00:00+00:00',1000,NULL,NULL,'Few counted','completed',
  'openrouter','m-a',1,NULL,NULL,NULL,'2025-12-20T12:00:10+00:00',NULL,NULL,NULL,NULL),
 ('r4','2025-12-20T13:00:00+00:00','2025-12-20T13:00:00+00:00',1000,'r4.raw.wav',NULL,'Kept Text','failed',
  'openrouter','m-a',1,'Cancelled','Cancelled',NULL,'2025-12-20T13:00:10+00:00',NULL,NULL,NULL,NULL),
 ('r5','2025-12-20T14:00:00+00:00','2025-12-20T14:00:00+00:00',1000,'r5.raw.wav','r5.processed.wav','Gone',
  'processing','openrouter','m-a',1,'Cancelled','Cancelled',NULL,NULL,NULL,NULL,NULL,NULL),
 ('r6','2025-12-20T15:00:00+00:00','2025-12-20T15:00:00+00:00',60000,NULL,NULL,'Open','completed',
  'openai','gpt-transcribe',1,NULL,NULL,NULL,'2025-12-20T15:01:00+00:00','{"type":"duration","seconds":60}',
  NULL,NULL,NULL),
 ('r7','2025-12-20T16:00:00+00:00','2025-12-20T16:00:00+00:00',1000,NULL,NULL,'Broken usage','completed',
  'openai','gpt-transcribe',1,NULL,NULL,NULL,'2025-12-20T16:01:00+00:00','{not json',NULL,NULL,NULL),
 ('r8','2025-12-20T17:00:00+00:00','2025-12-20T17:00:00+00:00',1000,NULL,NULL,'Große Straße','completed',
  'openrouter','M-Z',0,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);
INSERT INTO transcription_attempts VALUES
 ('a-r1-1','r1',1,'2025-12-20T10:00:01+00:00','2025-12-20T10:00:02+00:00','error','http',503,1000),
 ('a-r2-1','r2',1,'2025-12-20T11:00:01+00:00','2025-12-20T11:00:05+00:00','success',NULL,200,4000),
 ('a-r2-2','r2',2,'2025-12-20T11:00:06+00:00','2025-12-20T11:00:09+00:00','success',NULL,200,3000),
 ('a-r3-1','r3',1,'2025-12-20T12:00:01+00:00',NULL,'error','timeout',NULL,NULL),
 ('a-r3-2','r3',2,'2025-12-20T12:00:03+00:00','2025-12-20T12:00:04+00:00','success',NULL,200,1000),
 ('a-r5-1','r5',1,'2025-12-20T14:00:01+00:00','2025-12-20T14:00:02+00:00','error','reset',NULL,NULL),
 ('a-r6-1','r6',1,'2025-12-20T15:00:01+00:00','2025-12-20T15:00:59+00:00','success',NULL,200,58000),
 ('a-r7-1','r7',1,'2025-12-20T16:00:01+00:00','2025-12-20T16:00:59+00:00','success',NULL,200,58000);
INSERT INTO usage_dictations VALUES
 ('gone-1','2025-12-19T09:00:00+00:00','m-a',500,'interrupted',NULL),
 ('gone-2','2025-12-19T09:30:00+00:00','m-a',500,'interrupted',NULL),
 ('ancient','2025-09-01T09:00:00+00:00','m-a',500,'completed',NULL);
INSERT INTO usage_attempts VALUES ('gone-2-a','gone-2','2025-12-19T09:30:05+00:00','m-a',NULL);
)sql";

using HistoryMigration = HistoryTest;

// Builds the oldest file through a raw connection, opens the store once and reads the results
// back, each row r1 to r8 standing for one case. The ledger rows without a recording cover the
// clean-up: gone-1 has no request row and goes, gone-2 stays because gone-2-a refers to it, and
// ancient, dated 2025-09-01, is 122 days older than the manual clock and so past the 90. Last, a
// full dump is compared across a second open.
TEST_F(HistoryMigration, OldestShapeIsBroughtUpToDateOnce) {
  {
    // The block closes this connection before the store opens, so the store meets a file that
    // already holds the old tables and rows instead of creating a fresh one.
    RawDb raw(db_path());
    raw.exec(oldest_schema);
    // These inserts name no columns, so they fit only the table shapes just created; once an open
    // has added columns they would be refused.
    raw.exec(oldest_rows);
  }
  { auto store = open(); }
  // Opened after the store has closed, so the checks see what was committed to the file. It stays
  // open through the second opening below, and each query reads the state at that moment.
  RawDb raw(db_path());

  // Search keys are rebuilt over transcript, message, code and model.
  EXPECT_EQ(raw.one("SELECT search_text FROM recordings WHERE id='r8'"), "grosse strassem-z");
  // The parts are folded to lower case and joined with no separator: "Three tries", "busy",
  // "ProviderUnavailable" and "m-a" run together. For r8 the null message and code add nothing,
  // and each ß has become "ss".
  EXPECT_EQ(raw.one("SELECT search_text FROM recordings WHERE id='r1'"), "three triesbusyproviderunavailablem-a");

  // Attempts become usage rows; missing ones are rebuilt as legacy rows at the recording's time.
  EXPECT_EQ(raw.rows("SELECT attempt_id, occurred_at, model, COALESCE(cost_usd,'NULL') FROM usage_attempts "
                     "WHERE recording_id IN ('r1','r2','r3') ORDER BY attempt_id"),
            (std::vector<std::string>{
                "a-r1-1|2025-12-20T10:00:02+00:00|unknown|NULL",
                "a-r2-1|2025-12-20T11:00:05+00:00|unknown|NULL",
                "a-r2-2|2025-12-20T11:00:09+00:00|unknown|0.02",
                "a-r3-1|2025-12-20T12:00:01+00:00|unknown|NULL",
                "a-r3-2|2025-12-20T12:00:04+00:00|unknown|NULL",
                "legacy:r1:2|2025-12-20T10:00:00+00:00|unknown|NULL",
                "legacy:r1:3|2025-12-20T10:00:00+00:00|unknown|NULL",
            }));
  // The dictation's cost moved to its last successful attempt.
  EXPECT_EQ(raw.one("SELECT COALESCE(cost_usd,'NULL') FROM usage_dictations WHERE recording_id='r2'"), "NULL");
  // r3 counts one attempt but has two attempt rows, so no legacy row was made for it, while r1
  // counts three with one row and gained numbers 2 and 3. Unlike those request rows, whose model
  // is "unknown", the dictation row carries the recording's own model and status.
  EXPECT_EQ(raw.one("SELECT model || '|' || status FROM usage_dictations WHERE recording_id='r3'"), "m-a|completed");

  // A cancelled recording that had completed is restored with its transcript.
  EXPECT_EQ(raw.one("SELECT status || '|' || transcript || '|' || COALESCE(last_error_code,'NULL') || '|' || "
                    "COALESCE(last_error_message,'NULL') || '|' || search_text || '|' || updated_at "
                    "FROM recordings WHERE id='r4'"),
            "completed|Kept Text|NULL|NULL|kept textm-a|2026-01-01T00:00:00+00:00");
  // The old ledger had no row for r4, so this one was made during the open. It must agree with the
  // restored recording, not with the "failed" the recording held before.
  EXPECT_EQ(raw.one("SELECT status FROM usage_dictations WHERE recording_id='r4'"), "completed");
  // One that had not is neutralised, suppressed, and loses its attempt and usage rows.
  EXPECT_EQ(raw.one("SELECT status || '|' || last_error_code || '|' || last_error_message || '|' || "
                    "COALESCE(raw_audio_path,'NULL') || '|' || COALESCE(processed_audio_path,'NULL') || '|' || "
                    "COALESCE(transcript,'NULL') || '|' || provider || '|' || model || '|' || attempt_count || '|' || "
                    "duration_ms || '|' || search_text || '|' || created_at FROM recordings WHERE id='r5'"),
            "failed|Cancelled|Cancelled|NULL|NULL|NULL|||0|0||2025-12-20T14:00:00+00:00");
  // Reads the whole table, so it also shows that r4, cancelled but completed, was not suppressed.
  EXPECT_EQ(raw.rows("SELECT recording_id FROM usage_suppressed"), (std::vector<std::string>{"r5"}));
  // The recording's row is kept, only emptied, so the foreign key's ON DELETE CASCADE has nothing
  // to act on; a-r5-1 has to be deleted in its own right.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM transcription_attempts WHERE recording_id='r5'"), "0");
  // An ended attempt such as a-r5-1 would otherwise have a usage row, as a-r1-1 does, so the
  // backfill and the removal of cancelled recordings must together leave none.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts WHERE recording_id='r5'"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations WHERE recording_id='r5'"), "0");
  // An interrupted ledger row of a vanished recording goes unless a request row still refers to it; rows past
  // the 90 days are pruned.
  EXPECT_EQ(raw.rows("SELECT recording_id FROM usage_dictations WHERE recording_id NOT LIKE 'r%' ORDER BY 1"),
            (std::vector<std::string>{"gone-2"}));

  // The estimate backfill prices the OpenAI request from its stored usage; unreadable usage gets none.
  EXPECT_EQ(raw.one("SELECT estimated_openai_cost_usd FROM usage_attempts WHERE attempt_id='a-r6-1'"), "0.0045");
  // The stored usage of r7 is cut-off JSON. It must leave the estimate null without failing the
  // open, which would keep every other row from being migrated too.
  EXPECT_EQ(raw.one("SELECT COALESCE(estimated_openai_cost_usd,'NULL') FROM usage_attempts WHERE attempt_id='a-r7-1'"),
            "NULL");

  // A second open changes no row.
  const auto dump = [&] {
    // Takes every column of every row in the six tables, so a changed value, an added row or a new
    // marker all show up as a difference.
    std::vector<std::string> all;
    for (const std::string table : {"recordings", "transcription_attempts", "usage_dictations", "usage_attempts",
                                    "usage_meta", "usage_suppressed"}) {
      // The first column is the primary key in each of these tables, which makes the order stable
      // between dumps. The table name in front tells apart rows of different tables and says where
      // a mismatch lies.
      for (auto& row : raw.rows("SELECT * FROM " + table + " ORDER BY 1")) all.push_back(table + ":" + row);
    }
    return all;
  };
  // Taken after the first open, so it is the migrated state, markers included, that has to stay
  // put.
  const auto before = dump();
  // Moves the clock so that a repeated migration cannot hide: r4 was stamped 2026-01-01T00:00:00,
  // and restoring it again would stamp 01:00:00. An hour brings none of the remaining ledger rows
  // near the 90-day limit.
  clock->advance(std::chrono::hours(1));
  { auto store = open(); }
  EXPECT_EQ(dump(), before);
}

// The counterpart of the test above: c1 has the same features as r4 there (failed, Cancelled, with
// a completion time) and would be restored if its migration ran. The planted markers must prevent
// that, while the steps that have no marker yet still take place.
TEST_F(HistoryMigration, MarkersKeepDoneMigrationsFromRunningAgain) {
  {
    RawDb raw(db_path());
    // Only the old tables are made here, without the old rows. The ALTER statements that follow
    // must come before the inserts, whose value lists already include the added columns: "stale
    // key" is the twentieth value of a recording and 7 the seventh of a ledger row.
    raw.exec(oldest_schema);
    // Only the timing column that came first exists; the migrations before the estimates already ran.
    raw.exec(
        "ALTER TABLE recordings ADD COLUMN search_text TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE usage_dictations ADD COLUMN prepared_duration_ms INTEGER CHECK(prepared_duration_ms >= 0);"
        "CREATE TABLE usage_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE usage_suppressed (recording_id TEXT PRIMARY KEY);"
        "INSERT INTO usage_meta VALUES ('search-fold-v2','done'),('backfill-v1','done'),"
        "('remove-cancelled-v2','done');"
        "INSERT INTO recordings VALUES ('c1','2025-12-20T10:00:00+00:00','2025-12-20T10:00:00+00:00',10,"
        "'c1.raw.wav',NULL,'Still Here','failed','openrouter','m',1,'Cancelled','Cancelled',NULL,"
        "'2025-12-20T10:00:05+00:00',NULL,NULL,NULL,NULL,'stale key');"
        "INSERT INTO usage_suppressed VALUES ('c1'),('vanished');"
        "INSERT INTO usage_dictations VALUES ('c1','2025-12-20T10:00:00+00:00','m',10,'failed',NULL,7);");
  }
  { auto store = open(); }
  RawDb raw(db_path());
  // Column ids count from 0 and the old table has six columns, so 6 and up are the added ones.
  // SQLite refuses to add a column that exists, so the open has to test for each column separately
  // and add just the absent one.
  EXPECT_EQ(raw.rows("SELECT name || ' ' || type FROM pragma_table_info('usage_dictations') WHERE cid >= 6"),
            (std::vector<std::string>{"prepared_duration_ms INTEGER", "upload_duration_ms INTEGER"}));
  // The column added by the open is null for rows that were already there, and the planted 7 is
  // left as it was.
  EXPECT_EQ(raw.one("SELECT prepared_duration_ms || '|' || COALESCE(upload_duration_ms,'NULL') FROM usage_dictations"),
            "7|NULL");
  // Nothing of the cancelled row, its key or its ledger row changes; only the orphaned suppression goes.
  EXPECT_EQ(raw.one("SELECT status || '|' || transcript || '|' || search_text FROM recordings WHERE id='c1'"),
            "failed|Still Here|stale key");
  // c1 stays suppressed because its recording still exists; "vanished" has none.
  EXPECT_EQ(raw.rows("SELECT recording_id FROM usage_suppressed"), (std::vector<std::string>{"c1"}));
  // In the first test the suppressed r5 lost its ledger row; here the marker keeps that removal
  // from running, so a suppressed recording still has one. Its date, twelve days before the clock,
  // also keeps it clear of the 90-day pruning.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations WHERE recording_id='c1'"), "1");
  // Three markers were planted and the open adds two, so the steps not yet marked did run. A new
  // one-time migration with its own marker changes this number.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_meta"), "5");
}

// x1 counts two attempts but has no attempt rows, so the backfill must insert legacy:x1:1 and
// legacy:x1:2, and the trigger aborts on such ids. That gives a failure in the middle of the open
// which can later be lifted.
TEST_F(HistoryMigration, AFailingMigrationLeavesNoMarkerAndFailsTheOpen) {
  {
    RawDb raw(db_path());
    raw.exec(oldest_schema);
    // A ledger row of the wrong shape makes the usage backfill fail part-way.
    raw.exec(
        "INSERT INTO recordings VALUES ('x1','2025-12-20T10:00:00+00:00','2025-12-20T10:00:00+00:00',10,NULL,"
        "NULL,'t','completed','openrouter','m',2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);"
        "CREATE TRIGGER refuse BEFORE INSERT ON usage_attempts WHEN NEW.attempt_id LIKE 'legacy:%' "
        "BEGIN SELECT RAISE(ABORT, 'legacy rows refused'); END;");
  }
  // Called directly because the fixture's open() reports a failure and aborts the whole test
  // process, whereas here the failure is the expected result.
  auto store = open_history_database(db_path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::StorageFailed);
  // The detail is the text given to RAISE, unaltered, so the caller learns what SQLite reported.
  EXPECT_EQ(store.error().detail(), "legacy rows refused");
  RawDb raw(db_path());
  // The steps that succeeded keep their markers although the open as a whole failed; the
  // backfill's own marker, backfill-v1, is missing, and that is what makes the next open try it
  // again.
  EXPECT_EQ(raw.rows("SELECT key FROM usage_meta ORDER BY key"), (std::vector<std::string>{"search-fold-v2", "search-index-v1"}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations"), "0") << "the backfill rolled back as a whole";
  // Removes the cause through the same raw connection, leaving the data as the failed open left
  // it, so the reopening starts from that state.
  raw.exec("DROP TRIGGER refuse");
  { auto reopened = open(); }
  // Both legacy rows are there, one for each counted attempt, so the retry did the whole backfill
  // and the failed try left nothing that stood in its way.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts WHERE attempt_id LIKE 'legacy:x1:%'"), "2");
}

}  // namespace
}  // namespace murmia::history::testing
