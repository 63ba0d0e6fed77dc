// The maintenance task over the shared context's real history file, with the manual clock standing in for time.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/session/busy_database.h"
#include "app/session/session_fixture.h"
#include "app/startup/maintenance.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "platform/testing/manual_clock.h"
#include "support/eventually.h"

namespace murmia::startup {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using session::testing::BusyDatabase;
using session::testing::SessionTest;
using testing::LogCapture;

// A second recording id beside the fixture's own, for the test where one cancelled recording is
// active and the other is not.
constexpr const char* other_id = "4e1f0a9b-8c7d-4b6a-9e5f-1a2b3c4d5e6f";

// The number is padded with zeros to twelve digits, so 1 gives
// a0000000-0000-4000-8000-000000000001. That is 36 characters plus the terminator, which fits the
// 40-byte buffer.
std::string attempt_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "a0000000-0000-4000-8000-%012d", n);
  return text;
}

using murmia::testing::eventually;

// Holds the manual clock and, for the tests that need it, the maintenance loop on a thread of its
// own. The other tests call a tick or the drain directly on the test thread.
class MaintenanceTest : public SessionTest {
 protected:
  void SetUp() override { platform::install_clock(clock); }
  void TearDown() override {
    // The loop thread must be joined before the manual clock it sleeps on is uninstalled. This
    // also covers a test that left early on a failed ASSERT: destroying a thread that is still
    // joinable would end the program.
    stop_loop();
    platform::install_clock(nullptr);
  }

  // Both the id and the attempt number come from n, so different numbers never collide and the
  // same number gives a duplicate key on purpose.
  history::TranscriptionAttempt attempt(int n, platform::SystemTime ended) {
    history::TranscriptionAttempt a;
    a.id = attempt_id(n);
    a.recording_id = session::testing::recording_id;
    a.attempt_number = n;
    a.started_at = ended - 1s;
    a.ended_at = ended;
    a.outcome = "success";
    return a;
  }
  // The attempt ends at the manual clock's current time, so the ninety-day prune does not take it
  // once it is stored.
  void enqueue(int n) {
    ctx->recordings().append_queued_usage(session::UsageRecoveryEntry{attempt(n, clock->system_now()), {}, {}, {}});
  }
  std::size_t queued() { return ctx->recordings().queued_usage_count(); }
  std::int64_t usage_rows() {
    // The lock is held until the function returns. The statement is declared after it and so is
    // destroyed first, while the database is still locked.
    auto h = ctx->history().lock();
    auto stmt = h->db().prepare("SELECT COUNT(*) FROM usage_attempts");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->integer(0).value_or(-1);
  }
  bool attempt_stored(int n) {
    auto h = ctx->history().lock();
    auto stmt = h->db().prepare("SELECT COUNT(*) FROM usage_attempts WHERE attempt_id=?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, attempt_id(n)).has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->integer(0).value_or(0) == 1;
  }
  // Writes straight to the database, past the queue. A failed ASSERT here leaves only this helper;
  // the calling test goes on.
  void store_attempt(int n, platform::SystemTime ended) {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::insert_transcription_attempt(*h, attempt(n, ended), {}, {}, {}).has_value());
  }
  // Opens a connection of its own to the history file, so the schema can be changed behind the
  // back of the context's store.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "history.sqlite").string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  void start_loop() {
    loop_thread = std::thread([this] { run_maintenance_loop(app, stop); });
  }
  void stop_loop() {
    // Nothing to do for tests that never started the loop, or when it was already joined.
    if (!loop_thread.joinable()) return;
    // The cancel has to come before the join, which would otherwise wait for a loop that has no
    // reason to end.
    stop.cancel();
    loop_thread.join();
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::CancelSignal stop;
  std::thread loop_thread;
};

TEST_F(MaintenanceTest, BothTicksRunAtStartAndMissedTicksFireBackToBack) {
  insert_row();
  const auto now = clock->system_now();
  // One day past the ninety-day limit and, below, one day within it: the prune must take the first
  // and leave the second.
  store_attempt(1, now - 91 * 24h);
  store_attempt(2, now - 89 * 24h);
  for (int n = 10; n < 110; ++n) enqueue(n);
  start_loop();
  // At start: one fast and one slow drain of 8 each, and the slow tick's prune.
  ASSERT_TRUE(eventually([&] { return queued() == 100 - 16; }));
  // Once the loop sleeps on the clock, its start ticks are finished, so the checks below see a
  // settled state and the advance finds it waiting.
  clock->wait_for_sleepers(1);
  EXPECT_EQ(queued(), 84u);
  EXPECT_FALSE(attempt_stored(1));
  EXPECT_TRUE(attempt_stored(2));
  // Five seconds stall in one go: the five fast ticks that fell due run one after the other.
  clock->advance(5s);
  // Five fast ticks of 8 records make 40. With 10 to 25 gone at the start, these take 26 to 65,
  // which is why 65 is stored below and 66 is not.
  ASSERT_TRUE(eventually([&] { return queued() == 84 - 40; }));
  clock->wait_for_sleepers(1);
  // A short real wait gives a surplus tick the chance to show itself before the queue is counted
  // again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued(), 44u);
  EXPECT_TRUE(attempt_stored(10));
  EXPECT_TRUE(attempt_stored(65));
  EXPECT_FALSE(attempt_stored(66));
}

TEST_F(MaintenanceTest, SlowTickRetriesTombstonesButNotTheActiveRecording) {
  insert_row();
  insert_row(other_id);
  for (const char* id : {session::testing::recording_id, other_id}) {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::mark_recording_cancelled(*h, id).value_or(false));
  }
  write_wav(audio_dir() / (std::string(other_id) + ".raw.wav"), 10);
  write_wav(audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav"), 10);
  // Both recordings are cancelled and both have a raw file, so being active is the only thing that
  // can spare this one.
  ctx->dictation().set_active_recording_id(RecordingId(session::testing::recording_id));
  platform::install_clock(nullptr);  // the retry thread waits on real time between attempts
  maintenance_slow_tick(app, *ctx);
  // The cleanup runs on another thread. Waiting for the empty retry list as well as the missing
  // row makes sure that it has finished with the recording.
  ASSERT_TRUE(eventually([&] { return !row(other_id).has_value() && ctx->recordings().cleanup_retry_ids()->empty(); }));
  EXPECT_FALSE(std::filesystem::exists(audio_dir() / (std::string(other_id) + ".raw.wav")));
  EXPECT_TRUE(row(session::testing::recording_id).has_value());
  EXPECT_TRUE(std::filesystem::exists(audio_dir() / (std::string(session::testing::recording_id) + ".raw.wav")));
}

TEST_F(MaintenanceTest, UsagePruneKeepsNinetyDaysAlsoWhileRetentionIsHeldBack) {
  for (const bool recovered : {false, true}) {
    SCOPED_TRACE(recovered);
    *ctx->settings_recovered().lock() = recovered;
    {
      // Attempt 2 outlives the first round and its id cannot be stored twice, so the rows are
      // cleared before the second round. The braces release the lock before the helpers below take
      // it again.
      auto h = ctx->history().lock();
      (void)history::delete_recording_rows(*h, session::testing::recording_id);
    }
    insert_row();
    const auto now = clock->system_now();
    store_attempt(1, now - 91 * 24h);
    store_attempt(2, now - 89 * 24h);
    events->clear();
    maintenance_slow_tick(app, *ctx);
    EXPECT_FALSE(attempt_stored(1));
    EXPECT_TRUE(attempt_stored(2));
  }
}

TEST_F(MaintenanceTest, FailingDatabaseWarnsOncePerDutyAndTickAndTheLoopGoesOn) {
  insert_row();
  // Without these two tables both the prune and the listing of cancelled recordings fail on each
  // slow tick.
  exec_sql("DROP TABLE usage_attempts; ALTER TABLE recordings RENAME TO recordings_gone;");
  LogCapture logs;
  start_loop();
  clock->wait_for_sleepers(1);
  // Far enough for exactly one more slow tick. With the one at the start that makes two, hence two
  // warnings per duty.
  clock->advance(600s);
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& m : logs.messages()) n += m == "periodic usage retention failed" ? 1 : 0;
    return n == 2;
  }));
  // The counts are taken only when the loop sleeps again, so a warning too many from the same tick
  // would be seen.
  clock->wait_for_sleepers(1);
  int listing = 0, prune = 0;
  for (const auto& m : logs.messages()) {
    listing += m == "list cancelled recordings for cleanup retry" ? 1 : 0;
    prune += m == "periodic usage retention failed" ? 1 : 0;
  }
  EXPECT_EQ(listing, 2);
  EXPECT_EQ(prune, 2);
}

TEST_F(MaintenanceTest, DrainDropsARecordRefusedForGoodAndStoresTheOneBehind) {
  insert_row();
  store_attempt(1, clock->system_now());
  enqueue(1);  // its key is stored already: the database refuses it whatever the retry
  enqueue(2);
  LogCapture logs;
  // The drain reports success although it dropped a record: a refused record must not block the
  // ones queued behind it.
  EXPECT_TRUE(drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(attempt_stored(2));
  bool named = false;
  for (const auto& r : logs.records()) {
    // The dropped record must leave a trace at error level that carries its attempt id; any other
    // level does not count.
    if (r.level != log::Level::error) continue;
    for (const auto& [name, value] : r.fields) named = named || (name == "attempt_id" && value == attempt_id(1));
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(logs.lines());
}

TEST_F(MaintenanceTest, DrainKeepsRecordsWhileTheDatabaseIsBusy) {
  insert_row();
  enqueue(1);
  enqueue(2);
  {
    // The database stays busy until the end of this block, so the drain after it can succeed.
    BusyDatabase busy(dir.path() / "history.sqlite", false);
    EXPECT_FALSE(drain_compare_usage_queue(*ctx));
  }
  EXPECT_EQ(queued(), 2u);
  // The failed drain also kept the order: attempt 1 is still at the front.
  EXPECT_EQ(ctx->recordings().oldest_queued_usage()->attempt.id, attempt_id(1));
  EXPECT_TRUE(drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(MaintenanceTest, DrainBatchGrowsOnceTheExitBegan) {
  insert_row();
  for (int n = 1; n <= 300; ++n) enqueue(n);
  EXPECT_TRUE(drain_compare_usage_queue(*ctx));
  // The normal batch is 8 records, so 300 leave 292. Once the exit has begun one call takes 256,
  // which leaves 36 queued and 8 + 256 = 264 rows stored.
  EXPECT_EQ(queued(), 292u);
  ctx->exit().set_exit_in_progress(true);
  EXPECT_TRUE(drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 36u);
  EXPECT_EQ(usage_rows(), 264);
}

TEST(UsageWriteFailure, OnlyRefusalsCountAsFailedForGood) {
  struct Case {
    const char* name;
    AppError error;
    bool for_good;
  };
  // Constraint, type and validation errors come from the record itself, so a retry would fail the
  // same way. The others come from the state of the database or disk; counting them as final would
  // lose a record that could still be stored later.
  const std::vector<Case> cases = {
      {"unique", storage_failed("UNIQUE constraint failed: usage_attempts.attempt_id"), true},
      {"not_null", storage_failed("NOT NULL constraint failed: usage_attempts.model"), true},
      {"mismatch", storage_failed("datatype mismatch"), true},
      {"refused", validation_failed("invalid compare usage metadata"), true},
      {"busy", storage_failed("database is locked"), false},
      {"table_locked", storage_failed("database table is locked"), false},
      {"io", storage_failed("disk I/O error"), false},
      {"full", storage_failed("database or disk is full"), false},
      {"cannot_open", storage_failed("unable to open database file"), false},
      {"damaged", storage_failed("database disk image is malformed"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_write_failed_for_good(c.error), c.for_good) << c.name;
}

}  // namespace
}  // namespace murmia::startup
