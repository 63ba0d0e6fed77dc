// Recording, attempt and usage rows at each stage of a dictation, and the cancelled tombstone.
#include "history/audio_file.h"
#include "history_fixture.h"
#include "support/fault_fs_scope.h"

namespace murmia::history::testing {
namespace {

using HistoryRows = HistoryTest;

// In canonical form, lower case with hyphens. The audio test builds its file names from it and
// derives the other spellings from it.
const std::string id1 = "6f1c2a1e-3b4d-4c5e-8f60-718293a4b5c6";

TEST_F(HistoryRows, RecordRoundTripsAndUpdateKeepsUsageInStep) {
  auto store = open();
  // The 123 ms check that the fraction reaches the stored text, and the capitals in the transcript
  // check that the search key is folded.
  HistoryRecording r = make_recording(id1, fixture_now - 1h + 123ms, "First Draft");
  r.status = RecordingStatus::processing;
  ASSERT_TRUE(insert_recording(store, r));
  RawDb raw(db_path());
  EXPECT_EQ(raw.one("SELECT created_at || '|' || search_text FROM recordings"),
            "2025-12-31T23:00:00.123+00:00|first draftgpt-4o-mini-transcribe");
  // The insert wrote this usage row as well. COALESCE keeps the result readable, as joining a NULL
  // with || would turn the whole text into NULL.
  EXPECT_EQ(raw.one("SELECT model || '|' || duration_ms || '|' || status || '|' || COALESCE(cost_usd,'NULL') "
                    "FROM usage_dictations"),
            "gpt-4o-mini-transcribe|1500|processing|NULL");

  r.transcript = "Final";
  r.status = RecordingStatus::completed;
  r.model = "other-model";
  r.duration_ms = 2000;
  r.request_started_at = fixture_now - 30min;
  // The extra microsecond shows that times survive the round trip at that precision; rounding to
  // milliseconds would break the full comparison below.
  r.completed_at = fixture_now - 29min + 1us;
  r.cost = 0.0005;
  r.latency_ms = 1200;
  r.usage_json = R"({"cost":0.0005})";
  r.updated_at = fixture_now;
  auto updated = update_recording_row(store, r);
  // Two results in one: the outer says whether the statement ran, the inner whether a row with
  // that id was there to rewrite.
  ASSERT_TRUE(updated && *updated);
  auto found = find_recording(store, id1);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, r);
  EXPECT_EQ(raw.one("SELECT model || '|' || duration_ms || '|' || status FROM usage_dictations"),
            "other-model|2000|completed");

  // A usage row with its own cost keeps the model it was billed under.
  raw.exec("UPDATE usage_dictations SET cost_usd=0.01");
  // The usage row has a cost now, so its model stays "other-model" while its status still follows
  // the recording to failed.
  r.model = "third-model";
  r.status = RecordingStatus::failed;
  ASSERT_TRUE(commit_recording_update(store, r));
  EXPECT_EQ(raw.one("SELECT model || '|' || status FROM usage_dictations"), "other-model|failed");

  // An unknown id rewrites nothing.
  HistoryRecording ghost = make_recording(numbered_id(9), fixture_now);
  auto none = update_recording_row(store, ghost);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations"), "1");
}

TEST_F(HistoryRows, ReadingChecksEveryColumnInsteadOfCoercing) {
  auto store = open();
  ASSERT_TRUE(insert_recording(store, make_recording(id1, fixture_now)));
  RawDb raw(db_path());
  // The change is the SET part of an UPDATE that has no WHERE, which works because the table holds
  // a single row.
  struct Case {
    const char* name;
    const char* change;
    std::optional<std::string> error;  // none: the read succeeds
  };
  // SQLite stores 'twelve' and 1.5 as they are even in an integer column, so the reader has to
  // check the type itself. The index in the message counts columns from 0. In x'c328' the first
  // byte starts a two-byte character that the second does not continue, which makes the text
  // invalid UTF-8.
  const Case cases[] = {
      {"text in an integer column", "duration_ms='twelve'", "Invalid column type Text at index: 3, name: duration_ms"},
      {"real in an integer column", "attempt_count=1.5", "Invalid column type Real at index: 10, name: attempt_count"},
      {"blob in a required text", "model=x'41'", "Invalid column type Blob at index: 9, name: model"},
      {"blob in an optional text", "transcript=x'00ff'", "Invalid column type Blob at index: 6, name: transcript"},
      {"invalid UTF-8", "transcript=CAST(x'c328' AS TEXT)", "invalid UTF-8 text at index: 6, name: transcript"},
      {"integer cost is widened", "cost=2", std::nullopt},
      {"unknown status reads as processing", "status='Completed'", std::nullopt},
      {"damaged time reads as now", "created_at='yesterday'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.exec(std::string("UPDATE recordings SET ") + c.change);
    auto found = find_recording(store, id1);
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), storage_failed(*c.error));
    } else {
      ASSERT_TRUE(found && *found) << (found ? "" : found.error().detail());
    }
    // Put the row back for the next case.
    raw.exec("DELETE FROM recordings");
    ASSERT_TRUE(insert_recording(store, make_recording(id1, fixture_now + 1h)));
  }
  raw.exec("UPDATE recordings SET cost=2, status='Completed', created_at='yesterday'");
  // With the clock five minutes on, a time read as "now" can be told from one taken from the
  // fixture or the row.
  clock->advance(5min);
  auto found = find_recording(store, id1);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->cost, 2.0);
  EXPECT_EQ((*found)->status, RecordingStatus::processing);
  EXPECT_EQ((*found)->created_at, fixture_now + 5min);
  // A missing id is a success with an empty value, not an error, so callers must check both
  // levels.
  auto missing = find_recording(store, "no-such-id");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(HistoryRows, AttemptsCountOnlyForLiveUnsuppressedRecordings) {
  auto store = open();
  RawDb raw(db_path());
  ASSERT_TRUE(insert_recording(store, make_recording(id1, fixture_now - 1h)));
  const auto started = fixture_now - 50min;

  // Attempt 3 first, then 2: the count stays at 3. No end time: the usage row takes the start.
  ASSERT_TRUE(insert_transcription_attempt(store, make_attempt("a3", id1, 3, started, started + 2s), 0.0,
                                           std::string("billed-model"), 0.004));
  // No cost, model or estimate is given, so the usage row gets NULL for both amounts and the plain
  // model name. The first call's cost of 0.0 is stored as 0.0, which keeps "free" apart from
  // "unknown".
  ASSERT_TRUE(insert_transcription_attempt(store, make_attempt("a2", id1, 2, started, std::nullopt, "error"),
                                           std::nullopt, std::nullopt, std::nullopt));
  // The count is the highest attempt number seen, not the number of calls, so attempts may arrive
  // in any order. The recording's updated_at moves to the clock's time.
  EXPECT_EQ(raw.one("SELECT attempt_count || '|' || updated_at FROM recordings"), "3|2026-01-01T00:00:00+00:00");
  EXPECT_EQ(raw.rows("SELECT attempt_id || '|' || occurred_at || '|' || model || '|' || COALESCE(cost_usd,'NULL') || "
                     "'|' || COALESCE(estimated_openai_cost_usd,'NULL') || '|' || operation_kind FROM usage_attempts "
                     "ORDER BY attempt_id"),
            (std::vector<std::string>{
                "a2|2025-12-31T23:10:00+00:00|gpt-4o-mini-transcribe|NULL|NULL|dictation",
                "a3|2025-12-31T23:10:02+00:00|billed-model|0.0|0.004|dictation",
            }));
  // The same attempt id twice is a failure that keeps nothing of the second call.
  auto repeated = insert_transcription_attempt(store, make_attempt("a3", id1, 7, started, std::nullopt), 1.0,
                                               std::nullopt, std::nullopt);
  // Attempt number 7 would have raised the count, so the 3 below shows that the failed call left
  // the recording untouched too.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), ErrorKind::StorageFailed);
  EXPECT_EQ(raw.one("SELECT attempt_count FROM recordings"), "3");

  // Unknown and suppressed recordings: success, and no row anywhere.
  ASSERT_TRUE(insert_transcription_attempt(store, make_attempt("u1", "unknown-id", 1, started, std::nullopt),
                                           std::nullopt, std::nullopt, std::nullopt));
  raw.exec("INSERT INTO usage_suppressed VALUES ('" + id1 + "')");
  ASSERT_TRUE(insert_transcription_attempt(store, make_attempt("s9", id1, 9, started, std::nullopt), std::nullopt,
                                           std::nullopt, std::nullopt));
  // Still only a2 and a3. The suppressed call carried attempt number 9, and the count staying at 3
  // shows that it did not reach the recording either.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM transcription_attempts"), "2");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts"), "2");
  EXPECT_EQ(raw.one("SELECT attempt_count FROM recordings"), "3");
}

TEST_F(HistoryRows, CancelLeavesATombstoneAndDeleteRemovesEverythingOfTheId) {
  auto store = open();
  RawDb raw(db_path());
  HistoryRecording r = make_recording(id1, fixture_now - 1h);
  r.processed_audio_path = id1 + ".processed.wav";
  r.cost = 0.3;
  ASSERT_TRUE(insert_recording(store, r));
  ASSERT_TRUE(insert_transcription_attempt(store, make_attempt("a1", id1, 1, fixture_now - 59min, std::nullopt), 0.3,
                                           std::nullopt, std::nullopt));
  // Sets updated_at apart from the fixture's time, so the tombstone's second timestamp proves that
  // the cancel wrote it.
  clock->advance(1s);
  auto marked = mark_recording_cancelled(store, id1);
  ASSERT_TRUE(marked && *marked);
  // The row keeps its id and creation time; paths, transcript and cost go. Provider and model
  // become empty text, not NULL. Because of SELECT *, this also pins the column order, so a new
  // column changes the expected text.
  EXPECT_EQ(raw.one("SELECT * FROM recordings"),
            id1 +
                "|2025-12-31T23:00:00+00:00|2026-01-01T00:00:01+00:00|0|NULL|NULL|NULL|failed|||0|Cancelled|"
                "Cancelled|NULL|NULL|NULL|NULL|NULL|NULL|");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM transcription_attempts"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations"), "0");
  EXPECT_EQ(raw.rows("SELECT recording_id FROM usage_suppressed"), (std::vector<std::string>{id1}));

  // An unknown id is still suppressed from further usage.
  auto unknown = mark_recording_cancelled(store, "other");
  // Success with false inside: no row was marked, yet the id was added to usage_suppressed.
  // Attempts reported later for it are then ignored.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_suppressed"), "2");

  auto deleted = delete_recording_rows(store, id1);
  ASSERT_TRUE(deleted && *deleted);
  // The deleted row is handed back as it was just before the delete, here the tombstone.
  EXPECT_EQ((*deleted)->last_error_code, "Cancelled");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings"), "0");
  // Deleting lifts the suppression of this id only; the one for "other" stays until that id is
  // deleted itself.
  EXPECT_EQ(raw.rows("SELECT recording_id FROM usage_suppressed"), (std::vector<std::string>{"other"}));

  // Deleting an id without a row still clears its other rows.
  raw.exec("INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model) VALUES ('x','other','t','m')");
  auto none = delete_recording_rows(store, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The counts are strings, so + joins them and "00" means both tables are empty.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts") + raw.one("SELECT COUNT(*) FROM usage_suppressed"), "00");
}

TEST_F(HistoryRows, AFailedStatementLeavesTheDatabaseAsItWas) {
  auto store = open();
  RawDb raw(db_path());
  ASSERT_TRUE(insert_recording(store, make_recording(id1, fixture_now - 1h)));
  // The last statement of the cancel fails: the tombstone update before it must not stay.
  raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON usage_dictations BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto marked = mark_recording_cancelled(store, id1);
  ASSERT_FALSE(marked);
  // The text given to RAISE comes through unchanged as the detail of the error.
  EXPECT_EQ(marked.error(), storage_failed("refused"));
  EXPECT_EQ(raw.one("SELECT status || '|' || COALESCE(last_error_code,'NULL') FROM recordings"), "completed|NULL");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_suppressed"), "0");
  // The delete also removes the usage row, so the same trigger stops it and the recording must
  // survive. The trigger fires because inserting the recording created a usage row.
  auto deleted = delete_recording_rows(store, id1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings"), "1");
}

TEST_F(HistoryRows, PruningKeepsRowsAtTheCutoffAndDropsOrphanedSuppressions) {
  auto store = open();
  RawDb raw(db_path());
  raw.exec(
      "INSERT INTO usage_dictations(recording_id, created_at, model, duration_ms, status) VALUES "
      "('old','2025-12-01T00:00:00+00:00','m',1,'completed'),"
      "('edge','2025-12-02T00:00:00+00:00','m',1,'completed');"
      "INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model) VALUES "
      "('old-a','old','2025-12-01T23:59:59.999+00:00','m');"
      "INSERT INTO usage_suppressed VALUES ('gone');");
  // Midnight on 2 December, exactly the time of 'edge', which stays because only earlier rows go.
  // The attempt at 23:59:59.999 is 1 ms too early and is removed. 'gone' has no recording, so its
  // suppression is dropped whatever its age.
  const auto cutoff = SystemTime{std::chrono::sys_days{std::chrono::year{2025} / 12 / 2}};
  auto pruned = prune_usage_before(store, cutoff);
  ASSERT_TRUE(pruned && *pruned);
  EXPECT_EQ(raw.rows("SELECT recording_id FROM usage_dictations"), (std::vector<std::string>{"edge"}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts") + raw.one("SELECT COUNT(*) FROM usage_suppressed"), "00");
  // The inner value tells whether anything was removed, so a second run with the same cutoff
  // reports false.
  auto again = prune_usage_before(store, cutoff);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(HistoryRows, RemovingAudioTouchesOnlyTheRecordingsOwnFiles) {
  const auto audio = audio_dir();
  std::filesystem::create_directories(audio);
  // Raw and processed audio, their .stt variants, the .tmp form of each, and a name with a
  // delete-pending suffix. Removal has to cover all nine, or leftovers would stay on disk after
  // the recording is gone.
  const std::vector<std::string> own = {
      id1 + ".raw.wav",           id1 + ".processed.wav",         id1 + ".raw.stt.wav",
      id1 + ".processed.stt.wav", id1 + ".raw.wav.tmp",           id1 + ".processed.wav.tmp",
      id1 + ".raw.stt.wav.tmp",   id1 + ".processed.stt.wav.tmp", id1 + ".raw.wav.murmia-delete-pending-x"};
  // Near misses: another id, this id followed by "-copy", this id with a foreign ending, and a
  // name without an id. Matching on the id as a bare prefix would wrongly take two of them.
  const std::vector<std::string> others = {numbered_id(1) + ".raw.wav", id1 + "-copy.raw.wav", id1 + ".notes.txt",
                                           "filter-sample.wav"};
  auto populate = [&] {
    for (const auto& n : own) murmia::testing::write_file(audio / n, "x");
    for (const auto& n : others) murmia::testing::write_file(audio / n, "x");
  };
  // Sorted because a directory iterator returns names in no particular order.
  auto remaining = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(audio)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto sorted_others = others;
  std::sort(sorted_others.begin(), sorted_others.end());

  // Every text form of the id names the same files: the files are named after the canonical form.
  std::string upper = id1;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain;
  for (char c : id1) {
    if (c != '-') plain += c;
  }
  for (const std::string& form : {id1, "{" + upper + "}", "urn:uuid:" + id1, plain}) {
    SCOPED_TRACE(form);
    // Each round needs the files again, as the round before removed the recording's own. The other
    // files are simply overwritten.
    populate();
    ASSERT_TRUE(remove_recording_audio(audio, form));
    EXPECT_EQ(remaining(), sorted_others);
  }

  // Not a UUID: nothing is touched, and that is success.
  populate();
  ASSERT_TRUE(remove_recording_audio(audio, "../" + id1));
  // All 13 files are still there, and the failure case below starts from them without filling the
  // folder again.
  EXPECT_EQ(remaining().size(), own.size() + others.size());
  // No audio folder at all is fine too.
  EXPECT_TRUE(remove_recording_audio(dir.path() / "missing", id1));

  // One file that cannot be removed: the other names still go, and the failure names that one path.
  auto failed = [&] {
    // Lives only inside this lambda, so the injected fault is gone before the folder is listed
    // again.
    murmia::testing::FaultFsScope faults;
    // The pattern ends in .wav, so it hits the processed file but neither its .tmp nor its .stt
    // name. Being persistent, the rule also fails a second try at the same file.
    faults->add_rule({.op = platform::FsOp::remove_file,
                      .path_glob = "*.processed.wav",
                      .nth = 0,
                      .persistent = true,
                      .errno_value = EACCES,
                      .text = "Permission denied (os error 13)",
                      .short_write = false});
    return remove_recording_audio(audio, id1);
  }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            storage_failed((audio / (id1 + ".processed.wav")).string() + ": Permission denied (os error 13)"));
  auto left = remaining();
  EXPECT_EQ(left.size(), others.size() + 1);
  EXPECT_NE(std::find(left.begin(), left.end(), id1 + ".processed.wav"), left.end());
}

}  // namespace
}  // namespace murmia::history::testing
