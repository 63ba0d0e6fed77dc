// The usage of comparison requests on a real "history.sqlite": the two statements, the producer's
// write-or-queue, and the one drain of the recovery queue with comparison entries in it. A second connection
// reads the rows and shapes the file (triggers that refuse writes, a usage reset, a damaged table).
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/compare/compare_usage.h"
#include "app/session/session_fixture.h"
#include "app/startup/maintenance.h"
#include "history/compare_usage.h"
#include "history/history_fixture.h"
#include "platform/testing/manual_clock.h"

namespace murmia::compare {
namespace {

using namespace std::chrono_literals;
using attempt_event::Finished;
using attempt_event::RetryScheduled;
using attempt_event::Started;
using history::testing::RawDb;
using murmia::testing::LogCapture;
using session::UsageRecoveryEntry;
using session::testing::SessionTest;

// RAISE(ABORT) makes the insert fail with this text and leaves no row behind.
// AFailureLogsWithItsTargetAndKeepsTheFirstError looks for the same words in the logged error, so
// the two must change together.
constexpr const char* refuse_inserts =
    "CREATE TRIGGER refuse_usage BEFORE INSERT ON usage_attempts "
    "BEGIN SELECT RAISE(ABORT,'usage write refused by the test'); END";
constexpr const char* allow_inserts = "DROP TRIGGER refuse_usage";
// While usage_meta holds no such row the generation reads as "initial"; this row makes it
// "g-after-reset". Writes that still carry "initial" then belong to usage that was reset.
constexpr const char* usage_reset = "INSERT INTO usage_meta(key,value) VALUES('compare-generation','g-after-reset')";
// Logged once for each event whose write fails, whether the database refused it or the metadata
// check did, so the number of copies in a log counts the failed events.
constexpr const char* persist_failed = "persist compare API usage failed; cancelling remaining requests";
constexpr const char* queue_full = "compare usage recovery queue capacity exceeded";

// Puts a manual clock and a second SQLite connection around the session context. Events go in
// through the context, rows are read back through `raw`, and the recovery queue is read from the
// context's recordings. The helpers turn both into short strings, so a whole outcome compares as
// one list.
class CompareUsageTest : public SessionTest {
 protected:
  // The clock member has its initializer run before this body, and the destructor's body runs
  // before members are destroyed, so the installed clock is alive for as long as it is installed.
  CompareUsageTest() { platform::install_clock(clock); }
  ~CompareUsageTest() override { platform::install_clock(nullptr); }

  // Run "R" and slot "S" give the keys seen in the expectations: recording id "compare:R" and
  // attempt id "compare:R:S:1" for attempt 1. The generation matches a database that had no reset.
  // The context is passed as a plain pointer, so a scope must not outlive the fixture.
  CompareUsageScope scope(std::string model = "m") {
    CompareUsageScope s;
    s.run_id = "R";
    s.slot_id = "S";
    s.model = std::move(model);
    s.ctx = ctx.get();
    s.generation = "initial";
    return s;
  }
  // attempt_id|recording_id|model|cost|kind|occurred_at of the comparison rows.
  std::vector<std::string> rows() {
    // A NULL cost reads as "-", which keeps a missing cost apart from a cost of zero. Sorting by
    // attempt id makes the list independent of the order of writing.
    return raw.rows(
        "SELECT attempt_id,recording_id,model,IFNULL(cost_usd,'-'),operation_kind,occurred_at FROM usage_attempts "
        "ORDER BY attempt_id");
  }
  // attempt_id|cost|generation of the queued comparison entries, "dictation" for the others.
  std::vector<std::string> queue() {
    // Entries come out in queue order, unlike the sorted rows, so comparing this list also checks
    // which entry is at the head.
    std::vector<std::string> out;
    for (const auto& e : ctx->recordings().queued_usage()) {
      if (!e.compare) {
        out.push_back("dictation");
        continue;
      }
      const auto& r = e.compare->record;
      out.push_back(r.attempt_id + "|" + (r.cost_usd ? cost_text(*r.cost_usd) : "-") + "|" +
                    e.compare->compare_generation);
    }
    return out;
  }
  // Keeps four characters of the six-decimal form: 0.5 becomes "0.500000" and then "0.50". It
  // suits costs below 10; 10.25 would read "10.2".
  static std::string cost_text(double v) { return std::to_string(v).substr(0, 4); }
  // Entries without a comparison part only take up room here. With 256 of them the queue is full,
  // and with 255 there is space for one comparison entry.
  void fill_dictation_entries(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      UsageRecoveryEntry e;
      e.attempt.id = "dictation-" + std::to_string(i);
      ctx->recordings().append_queued_usage(e);
    }
  }
  // The recovery id is kept out of queue() because it changes when a queued entry takes a cost;
  // tests that care about that change read it here.
  std::vector<std::string> recovery_ids() {
    std::vector<std::string> out;
    for (const auto& e : ctx->recordings().queued_usage()) {
      if (e.compare) out.push_back(e.compare->recovery_id);
    }
    return out;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  RawDb raw{dir.path() / "history.sqlite"};
};

// One step of a sequence: an attempt event reported by the model task, or SQL run on the second connection.
struct Step {
  // Holding both kinds in one list lets a case change the database between two events, which is
  // what the reset and trigger cases depend on.
  std::variant<CompareAttemptEvent, const char*> what;
};
// Only the pointer is kept, so the text has to outlive the step; the cases pass the constants
// above.
Step sql(const char* text) { return Step{text}; }
Step ev(CompareAttemptEvent e) { return Step{e}; }

// Each case replays its steps on an emptied database and queue, then checks five results together:
// rows, queue, cancellation, the kept error and the log. A failed write must show in the last
// three even when the record itself was saved in the queue.
TEST_F(CompareUsageTest, EventSequencesLeaveTheRowsAndQueueExpected) {
  struct Case {
    const char* name;
    std::string model;
    std::size_t dictation_entries;
    std::vector<Step> steps;
    std::vector<std::string> rows;
    std::vector<std::string> queue;
    bool cancelled;
    std::optional<ErrorKind> error;
    std::vector<std::string> logged;  // the messages, in order
  };
  // A row carries the time of the event that created it. In RefusedThenWrittenWithTheCost the
  // Started event at t0 is refused and moves the clock, so the row made by Finished has t1; in the
  // other cases with a row, Started made it at t0.
  const std::string t0 = "2026-01-01T00:00:00+00:00";
  const std::string t1 = "2026-01-01T00:00:01.500+00:00";  // the clock moves 1.5 s after every step
  // A stale generation is no failure: after the reset, Finished and Started{2} change nothing,
  // queue nothing and cancel nothing. A refused write is queued, and a later refused write of the
  // same attempt merges into that entry, so two failures leave one entry with 0.25. If the later
  // write succeeds, the entry stays queued without its cost. Invalid metadata is dropped instead
  // of queued, since no retry could store it. In the negative-cost case a storage failure follows,
  // yet the validation error is the one kept.
  const Case cases[] = {
      {"StartedThenFinishedWithCost",
       "m",
       0,
       {ev(Started{1}), ev(Finished{1, 0.25})},
       {"compare:R:S:1|compare:R|m|0.25|compare|" + t0},
       {},
       false,
       {},
       {}},
      {"CostTwiceKeepsTheFirst",
       "m",
       0,
       {ev(Started{1}), ev(Finished{1, 0.25}), ev(Finished{1, 0.5})},
       {"compare:R:S:1|compare:R|m|0.25|compare|" + t0},
       {},
       false,
       {},
       {}},
      {"FinishedWithoutCost",
       "m",
       0,
       {ev(Started{1}), ev(Finished{1, std::nullopt}), ev(RetryScheduled{1})},
       {"compare:R:S:1|compare:R|m|-|compare|" + t0},
       {},
       false,
       {},
       {}},
      {"GenerationResetMidRun",
       "m",
       0,
       {ev(Started{1}), sql(usage_reset), ev(Finished{1, 0.25}), ev(Started{2})},
       {"compare:R:S:1|compare:R|m|-|compare|" + t0},
       {},
       false,
       {},
       {}},
      {"WritesRefusedByATrigger",
       "m",
       0,
       {sql(refuse_inserts), ev(Started{1}), ev(Finished{1, 0.25})},
       {},
       {"compare:R:S:1|0.25|initial"},
       true,
       ErrorKind::StorageFailed,
       {persist_failed, persist_failed}},
      {"RefusedThenWrittenWithTheCost",
       "m",
       0,
       {sql(refuse_inserts), ev(Started{1}), sql(allow_inserts), ev(Finished{1, 0.25})},
       {"compare:R:S:1|compare:R|m|0.25|compare|" + t1},
       {"compare:R:S:1|-|initial"},
       true,
       ErrorKind::StorageFailed,
       {persist_failed}},
      {"FullQueueDropsTheRecord",
       "m",
       256,
       {sql(refuse_inserts), ev(Started{1})},
       {},
       std::vector<std::string>(256, "dictation"),
       true,
       ErrorKind::StorageFailed,
       {queue_full, persist_failed}},
      {"NaNCostIsNeverStoredOrQueued",
       "m",
       0,
       {ev(Finished{1, std::nan("")})},
       {},
       {},
       true,
       ErrorKind::RequestValidationFailed,
       {"dropped compare usage record that cannot be stored", persist_failed}},
      {"NegativeCostIsNeverStoredOrQueued",
       "m",
       0,
       {ev(Finished{1, -0.01}), sql(refuse_inserts), ev(Started{2})},
       {},
       {"compare:R:S:2|-|initial"},
       true,
       ErrorKind::RequestValidationFailed,
       {"dropped compare usage record that cannot be stored", persist_failed, persist_failed}},
      {"EmptyModelIsNeverStoredOrQueued",
       "",
       0,
       {ev(Started{1})},
       {},
       {},
       true,
       ErrorKind::RequestValidationFailed,
       {"dropped compare usage record that cannot be stored", persist_failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows, generation and trigger are all removed. IF EXISTS is
    // needed because most cases create no trigger and one drops it itself.
    raw.exec("DELETE FROM usage_attempts; DELETE FROM usage_meta; DROP TRIGGER IF EXISTS refuse_usage");
    ctx->recordings().clear_queued_usage();
    fill_dictation_entries(c.dictation_entries);
    // Earlier cases moved the clock; without this the expected t0 and t1 would hold for the first
    // case only.
    clock->set_system(history::testing::fixture_now);
    auto s = scope(c.model);
    // Created after the setup and anew for each case, so only messages from the steps are
    // compared.
    LogCapture log;
    for (const auto& step : c.steps) {
      if (const auto* text = std::get_if<const char*>(&step.what)) {
        raw.exec(*text);
      } else {
        record_compare_usage(s, std::get<CompareAttemptEvent>(step.what));
        // Only attempt events move the clock. The SQL between two events takes no time, which is
        // why the second event of a case falls at t1 even with a statement in between.
        clock->advance(1500ms);
      }
    }
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(queue(), c.queue);
    EXPECT_EQ(s.run_cancel.is_cancelled(), c.cancelled);
    // The error is reduced to its kind, with nullopt for a run without one, so the table need not
    // repeat the error texts.
    EXPECT_EQ(s.usage_error ? std::optional(s.usage_error->kind()) : std::nullopt, c.error);
    EXPECT_EQ(log.messages(), c.logged);
  }
}

// Two different failures in one run: infinity is refused by the metadata check, then Started{2} by
// the trigger. The scope keeps the first error while the log reports both.
TEST_F(CompareUsageTest, AFailureLogsWithItsTargetAndKeepsTheFirstError) {
  raw.exec(refuse_inserts);
  auto s = scope();
  LogCapture log;
  record_compare_usage(s, Finished{1, std::numeric_limits<double>::infinity()});
  record_compare_usage(s, Started{2});
  ASSERT_TRUE(s.usage_error);
  EXPECT_EQ(*s.usage_error, validation_failed("invalid compare usage metadata"));
  const auto records = log.records();
  // The infinite cost gives two records, the dropped record and the failed persist; the trigger's
  // refusal gives the third, which is the one examined below.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].level, log::Level::error);
  EXPECT_EQ(records[2].target, "murmia_lib::app::compare");
  ASSERT_EQ(records[2].fields.size(), 1u);
  EXPECT_EQ(records[2].fields[0].first, "error");
  EXPECT_NE(records[2].fields[0].second.find("usage write refused by the test"), std::string::npos)
      << records[2].fields[0].second;
}

// 255 dictation entries and the refused Started{1} fill the queue to 256. Later events of the same
// attempt must update the entry in place, as an append would be dropped.
TEST_F(CompareUsageTest, AQueuedEntryTakesALateCostOnceWithANewRecoveryIdEvenInAFullQueue) {
  raw.exec(refuse_inserts);
  fill_dictation_entries(255);
  auto s = scope();
  record_compare_usage(s, Started{1});
  const auto first = recovery_ids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(ctx->recordings().queued_usage_count(), 256u);

  // Capture starts after the first refusal, so the three Finished events account for exactly three
  // messages. A queue-full message would show up as an extra one.
  LogCapture log;
  record_compare_usage(s, Finished{1, std::nullopt});
  EXPECT_EQ(recovery_ids(), first) << "nothing to merge";
  record_compare_usage(s, Finished{1, 0.75});
  const auto second = recovery_ids();
  ASSERT_EQ(second.size(), 1u);
  // The new id marks the entry as changed, so a drain that wrote the copy without the cost can't
  // take the entry for the one it wrote.
  EXPECT_NE(second[0], first[0]);
  record_compare_usage(s, Finished{1, 0.5});
  EXPECT_EQ(recovery_ids(), second) << "a queued cost is never replaced";
  EXPECT_EQ(queue().back(), "compare:R:S:1|0.75|initial");
  EXPECT_EQ(log.messages(), std::vector<std::string>(3, persist_failed)) << "the bound does not apply to an update";
}

// Calls the two history functions directly, without the producer's queueing, cancelling or
// logging, to show that a write which changes nothing still reports success.
TEST_F(CompareUsageTest, StatementsOnTheirOwn) {
  history::CompareUsageRecord r;
  r.recording_id = "compare:";
  r.attempt_id = "a1";
  r.model = "m";
  // The milliseconds show that the fraction is stored: the row reads 00:00:00.123, while a whole
  // second is written without a fraction.
  r.occurred_at = history::testing::fixture_now + 123ms;
  {
    auto h = ctx->history().lock();
    EXPECT_EQ(history::read_compare_generation(*h).value_or("?"), "initial");
    EXPECT_TRUE(history::persist_compare_usage(*h, r, "initial").has_value());
  }
  EXPECT_EQ(rows(), std::vector<std::string>{"a1|compare:|m|-|compare|2026-01-01T00:00:00.123+00:00"});

  // A row of another kind, run or model under the same key is left alone, and so is the cost of one that has it.
  raw.exec(
      "INSERT INTO usage_attempts(attempt_id,recording_id,occurred_at,model,cost_usd) "
      "VALUES('d1','rec','2026-01-01T00:00:00+00:00','m',NULL)");
  struct Case {
    const char* name;
    history::CompareUsageRecord record;
  };
  // Copies `r` and replaces the key fields and the cost, so the time stays equal and can't explain
  // a difference in the result.
  auto with = [&](std::string attempt, std::string recording, std::string model, double cost) {
    history::CompareUsageRecord c = r;
    c.attempt_id = std::move(attempt);
    c.recording_id = std::move(recording);
    c.model = std::move(model);
    c.cost_usd = cost;
    return c;
  };
  // The rows under both keys have no cost yet, so a cost of 1.0 would show if a write got through.
  // "OtherRun" and "OtherModel" each differ from row a1 in one field, which proves that each field
  // is checked separately.
  for (const auto& c :
       {Case{"DictationRow", with("d1", "compare:", "m", 1.0)}, Case{"OtherRun", with("a1", "compare:x", "m", 1.0)},
        Case{"OtherModel", with("a1", "compare:", "n", 1.0)}}) {
    SCOPED_TRACE(c.name);
    auto h = ctx->history().lock();
    EXPECT_TRUE(history::persist_compare_usage(*h, c.record, "initial").has_value());
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"a1|compare:|m|-|compare|2026-01-01T00:00:00.123+00:00",
                                              "d1|rec|m|-|dictation|2026-01-01T00:00:00+00:00"}));

  raw.exec(usage_reset);
  {
    auto h = ctx->history().lock();
    EXPECT_EQ(history::read_compare_generation(*h).value_or("?"), "g-after-reset");
    // The caller's generation is compared with the one in the database at the time of writing. a2
    // carries the old one and leaves no row, yet the call succeeds; a3 carries the current one and
    // is stored.
    EXPECT_TRUE(history::persist_compare_usage(*h, with("a2", "compare:", "m", 1.0), "initial").has_value());
    EXPECT_TRUE(history::persist_compare_usage(*h, with("a3", "compare:", "m", 1.0), "g-after-reset").has_value());
  }
  EXPECT_EQ(raw.rows("SELECT attempt_id FROM usage_attempts WHERE attempt_id IN ('a2','a3')"),
            std::vector<std::string>{"a3"});
}

TEST_F(CompareUsageTest, MetadataCheckRefusesBeforeTheDatabase) {
  struct Case {
    const char* name;
    std::string recording_id;
    std::string attempt_id;
    std::string model;
    std::optional<double> cost;
    bool valid;
  };
  // The recording id must begin with exactly "compare:", in lower case and with the colon, though
  // nothing need follow it. A cost must be finite and not below zero: -1e-9 fails with no
  // tolerance, while -0.0 passes because it compares equal to zero.
  const Case cases[] = {
      {"PrefixAlone", "compare:", "a", "m", std::nullopt, true},
      {"NegativeZero", "compare:r", "a", "m", -0.0, true},
      {"ShortRecordingId", "compare", "a", "m", std::nullopt, false},
      {"ForeignRecordingId", "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f", "a", "m", std::nullopt, false},
      {"CaseDiffers", "Compare:r", "a", "m", std::nullopt, false},
      {"EmptyAttempt", "compare:r", "", "m", std::nullopt, false},
      {"EmptyModel", "compare:r", "a", "", std::nullopt, false},
      {"NegativeCost", "compare:r", "a", "m", -1e-9, false},
      {"NaNCost", "compare:r", "a", "m", std::nan(""), false},
      {"InfiniteCost", "compare:r", "a", "m", std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share attempt id "a". A row left from the case before would keep the count at 1
    // and hide a write that did nothing.
    raw.exec("DELETE FROM usage_attempts");
    history::CompareUsageRecord r{c.cost, c.recording_id, c.attempt_id, c.model, history::testing::fixture_now};
    Result<void> written;
    {
      auto h = ctx->history().lock();
      written = history::persist_compare_usage(*h, r, "initial");
    }
    if (c.valid) {
      EXPECT_TRUE(written.has_value());
      EXPECT_EQ(rows().size(), 1u);
    } else {
      EXPECT_EQ(written.error(), validation_failed("invalid compare usage metadata"));
      EXPECT_TRUE(rows().empty());
    }
  }
}

// A missing row in usage_meta means "initial", but a missing table must be an error and not fall
// back to that value. The write fails too, although usage_attempts is intact, because it depends
// on the generation.
TEST_F(CompareUsageTest, ADamagedDatabaseGivesStorageFailed) {
  raw.exec("DROP TABLE usage_meta");
  auto h = ctx->history().lock();
  auto generation = history::read_compare_generation(*h);
  ASSERT_FALSE(generation);
  EXPECT_EQ(generation.error().kind(), ErrorKind::StorageFailed);
  EXPECT_NE(generation.error().detail().find("usage_meta"), std::string::npos) << generation.error().detail();
  history::CompareUsageRecord r{std::nullopt, "compare:r", "a", "m", history::testing::fixture_now};
  auto written = history::persist_compare_usage(*h, r, "initial");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::StorageFailed);
}

// The drain with comparison entries in the queue.
class CompareDrainTest : public CompareUsageTest {
 protected:
  // Puts an entry straight into the queue, so no write has to fail first. The number n appears in
  // both the attempt id and the recovery id, which lets a test tell entries apart in rows and in
  // logs.
  void enqueue(int n, std::string generation = "initial", std::optional<double> cost = 0.5) {
    UsageRecoveryEntry e;
    e.compare =
        session::CompareUsageEntry{history::CompareUsageRecord{cost, "compare:R", "compare:R:S:" + std::to_string(n),
                                                               "m", history::testing::fixture_now},
                                   "recovery-" + std::to_string(n), std::move(generation)};
    ctx->recordings().append_queued_usage(std::move(e));
  }
  std::size_t queued() { return ctx->recordings().queued_usage_count(); }
  // Counts rows of every kind, including any a test inserted by hand.
  std::size_t stored() { return raw.rows("SELECT 1 FROM usage_attempts").size(); }
};

// A normal pass takes at most eight entries: 20 leaves 12, then 4, then 0. The fourth pass finds
// nothing and returns false.
TEST_F(CompareDrainTest, TwentyEntriesGoEightEightFour) {
  for (int n = 1; n <= 20; ++n) enqueue(n);
  std::vector<std::size_t> left;
  std::vector<bool> wrote;
  for (int pass = 0; pass < 4; ++pass) {
    wrote.push_back(startup::drain_compare_usage_queue(*ctx));
    left.push_back(queued());
  }
  EXPECT_EQ(left, (std::vector<std::size_t>{12, 4, 0, 0}));
  EXPECT_EQ(wrote, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(stored(), 20u);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_attempts WHERE cost_usd=0.5 AND operation_kind='compare'"), "20");
}

// With the exit in progress the limit of eight is lifted, and one call empties even a full queue,
// since there may be no later pass.
TEST_F(CompareDrainTest, AllAfterTheExitBegan) {
  for (int n = 1; n <= 256; ++n) enqueue(n);
  ctx->exit().set_exit_in_progress(true);
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(stored(), 256u);
}

// The drain stops at a failed write instead of skipping it: entries 1 and 2 are stored and leave,
// 3 stays at the head with 4 and 5 behind it. The pass returns true for the two it wrote; the next
// one gets nowhere and returns false.
TEST_F(CompareDrainTest, TheThirdWriteFailingKeepsItFirst) {
  for (int n = 1; n <= 5; ++n) enqueue(n);
  raw.exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON usage_attempts WHEN NEW.attempt_id='compare:R:S:3' "
      "BEGIN SELECT RAISE(ABORT,'the third write is refused'); END");
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queue(), (std::vector<std::string>{"compare:R:S:3|0.50|initial", "compare:R:S:4|0.50|initial",
                                               "compare:R:S:5|0.50|initial"}));
  EXPECT_EQ(stored(), 2u);
  EXPECT_FALSE(startup::drain_compare_usage_queue(*ctx)) << "the head holds until the database takes it";
  raw.exec("DROP TRIGGER refuse_third");
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
}

// An entry from before the reset counts as handled when its write changes nothing. If it were kept
// as a failure, it would block the head of the queue for good.
TEST_F(CompareDrainTest, AStaleGenerationLeavesWithoutARow) {
  raw.exec(usage_reset);
  enqueue(1, "initial");
  enqueue(2, "g-after-reset");
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(raw.rows("SELECT attempt_id FROM usage_attempts"), std::vector<std::string>{"compare:R:S:2"});
}

// Unlike the trigger's refusal, which keeps the entry for a retry, a unique index violation
// removes it, so one hopeless entry can't hold up the rest.
TEST_F(CompareDrainTest, AnEntryRefusedByAConstraintIsDroppedAndTheOnesBehindItWritten) {
  // A unique index added from outside refuses a second row of one run and model: a constraint no retry mends.
  raw.exec(
      "INSERT INTO usage_attempts(attempt_id,recording_id,occurred_at,model,cost_usd,operation_kind) "
      "VALUES('compare:R:S:0','compare:R','2026-01-01T00:00:00+00:00','m',NULL,'compare');"
      "CREATE UNIQUE INDEX one_row_per_run_model ON usage_attempts(recording_id,model)");
  // Its attempt id is new, so the clash is only with the index: run "compare:R" and model "m"
  // already have a row.
  enqueue(1);
  LogCapture log;
  {
    UsageRecoveryEntry e;
    // Another run, so the index lets it in. Its row proves that the same pass went on after
    // dropping the entry ahead of it.
    e.compare = session::CompareUsageEntry{
        history::CompareUsageRecord{0.1, "compare:Q", "compare:Q:S:1", "m", history::testing::fixture_now},
        "recovery-q", "initial"};
    ctx->recordings().append_queued_usage(std::move(e));
  }
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(raw.rows("SELECT attempt_id FROM usage_attempts ORDER BY attempt_id"),
            (std::vector<std::string>{"compare:Q:S:1", "compare:R:S:0"}));
  EXPECT_TRUE(log.contains("dropped usage recovery entry that cannot be stored"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("recovery_id=recovery-1"));
}

TEST_F(CompareDrainTest, AChangedEntryStaysForTheNextPassAndFillsTheCost) {
  // The producer renews the recovery id of an entry that takes a cost: a pass that wrote the older copy must not
  // remove it. Here the older copy is written by hand and the renewed entry stays queued.
  enqueue(1, "initial", std::nullopt);
  // Taken before the cost arrives, so this record still has none and the row written from it gets
  // a NULL cost.
  const auto copy = ctx->recordings().oldest_queued_usage()->compare->record;
  {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::persist_compare_usage(*h, copy, "initial").has_value());
  }
  // The same attempt again, now with its cost: the queued entry takes it under a new recovery id.
  ctx->recordings().queue_compare_usage(
      history::CompareUsageRecord{0.25, "compare:R", "compare:R:S:1", "m", history::testing::fixture_now}, "initial",
      [] { return std::string("recovery-1b"); });
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
  // The row already existed with a NULL cost, so the drain filled in 0.25 rather than inserting a
  // second row.
  EXPECT_EQ(raw.one("SELECT cost_usd FROM usage_attempts WHERE attempt_id='compare:R:S:1'"), "0.25");
}

TEST_F(CompareDrainTest, DictationAndComparisonEntriesShareTheQueueInOrder) {
  insert_row();
  enqueue(1);
  {
    // With no comparison part set, the drain treats this as a dictation attempt. It stands between
    // two comparison entries, so both kinds have to be handled within one pass.
    UsageRecoveryEntry d;
    d.attempt.id = "a0000000-0000-4000-8000-000000000001";
    d.attempt.recording_id = session::testing::recording_id;
    d.attempt.started_at = history::testing::fixture_now;
    d.attempt.outcome = "success";
    d.cost = 0.125;
    ctx->recordings().append_queued_usage(d);
  }
  enqueue(2);
  EXPECT_TRUE(startup::drain_compare_usage_queue(*ctx));
  EXPECT_EQ(queued(), 0u);
  // "compare" sorts before "dictation", so the expected list follows the sort and not the order in
  // the queue.
  EXPECT_EQ(raw.rows("SELECT attempt_id,operation_kind FROM usage_attempts ORDER BY operation_kind,attempt_id"),
            (std::vector<std::string>{"compare:R:S:1|compare", "compare:R:S:2|compare",
                                      "a0000000-0000-4000-8000-000000000001|dictation"}));
}

}  // namespace
}  // namespace murmia::compare
