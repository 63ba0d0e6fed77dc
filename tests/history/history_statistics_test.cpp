// Usage statistics by local day and by model, under a time zone with daylight saving.
#include <optional>

#include "history/usage_statistics.h"
#include "history_fixture.h"
#include "support/time_zone.h"

namespace murmia::history::testing {
namespace {

// Checks how a statistics range is parsed and what a query then totals, with New York local days
// and the clock held at 2026-03-20 12:00 UTC. Rows are written straight into the database through
// a second connection, query_usage_statistics reads them through the store, and the result is
// compared either as serialized JSON or field by field. The zone is in place before the base
// set-up runs and is dropped before the base tear-down, so that order has to stay.
class HistoryStatistics : public HistoryTest {
 protected:
  void SetUp() override {
    // New York: west of UTC, so a late local evening is already the next UTC day; summer time began on
    // 2026-03-08 and ended on 2025-11-02.
    zone.emplace("America/New_York");
    HistoryTest::SetUp();
    // The row of 2025-12-01 below lies 109 days before this instant and so beyond the 90 days,
    // while the March rows are about two weeks old at most. Moving the clock can change which rows
    // survive the query.
    clock->set_system(*read_rfc3339("2026-03-20T12:00:00Z"));
  }
  void TearDown() override {
    zone.reset();
    HistoryTest::TearDown();
  }

  // Optional so that SetUp and TearDown decide when the zone begins and ends, not the fixture's
  // construction and destruction.
  std::optional<murmia::testing::ScopedTimeZone> zone;
};

TEST_F(HistoryStatistics, RangesAreOneToNinetyLocalDays) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* error;  // "" when accepted
  };
  // Midnight in New York is 05:00Z in winter and 04:00Z in summer. January 1 to April 1 is 31 + 28
  // + 31 = 90 local days, though one hour short of 90 x 24 hours; ending on April 2 makes it 91
  // and is refused.
  const Case cases[] = {
      {"one local day", "2026-03-06T05:00:00Z", "2026-03-07T05:00:00Z", ""},
      {"one second", "2026-03-06T15:00:00Z", "2026-03-06T15:00:01Z", ""},
      {"23:30 to 00:30 local", "2026-03-07T04:30:00Z", "2026-03-07T05:30:00Z", ""},
      {"exactly 90 days over the spring change", "2026-01-01T05:00:00Z", "2026-04-01T04:00:00Z", ""},
      {"91 days", "2026-01-01T05:00:00Z", "2026-04-02T04:00:00Z", "statistics range must be 1-90 days"},
      // 90 local days but an hour more than 90 x 24 hours: the local dates count.
      {"90 days over the autumn change", "2025-09-03T04:00:00Z", "2025-12-02T05:00:00Z", ""},
      {"start equal to end", "2026-03-06T05:00:00Z", "2026-03-06T05:00:00Z", "statistics range must be 1-90 days"},
      {"end before start", "2026-03-07T05:00:00Z", "2026-03-06T05:00:00Z", "statistics range must be 1-90 days"},
      {"offsets are read", "2026-03-06T08:00:00+03:00", "2026-03-07 00:00:00-05:00", ""},
      {"a word for the start", "yesterday", "2026-03-07T05:00:00Z", "input contains invalid characters"},
      {"a cut-off end", "2026-03-06T05:00:00Z", "2026-03-07", "premature end of input"},
      {"start is read first", "bad", "worse", "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = parse_statistics_range(c.start, c.end);
    // The empty error text selects the accepting branch, so a new case that should be refused must
    // carry its message.
    if (*c.error == '\0') {
      ASSERT_TRUE(range) << range.error().detail();
      // The bounds come back as the exact instants given, not widened to whole days. In the
      // offsets case 08:00+03:00 and 00:00-05:00 both mean 05:00Z, which makes exactly one local
      // day.
      EXPECT_EQ(range->first, *read_rfc3339(c.start));
      EXPECT_EQ(range->second, *read_rfc3339(c.end));
    } else {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error(), storage_failed(c.error));
    }
  }
}

TEST_F(HistoryStatistics, TotalsDaysAndModelsOverTheSpringChange) {
  {
    // The store is opened first because the statements below insert into tables that they do not
    // create.
    auto store = open();
    RawDb raw(db_path());
    // The rows sit on the edges. 04:30Z on March 7 is still 23:30 on March 6 in New York, and
    // 03:59:59Z on March 9 is the last second of March 8 in summer time. Attempts also name
    // recordings that have no dictation row, and they count all the same.
    raw.exec(R"sql(
INSERT INTO usage_dictations(recording_id, created_at, model, duration_ms, status, cost_usd, prepared_duration_ms,
                             upload_duration_ms) VALUES
 ('late-evening','2026-03-07T04:30:00+00:00','m-b',1000,'completed',NULL,900,600),
 ('at-start','2026-03-06T05:00:00+00:00','a-model',500,'interrupted',NULL,NULL,600),
 ('legacy-cost','2026-03-09T03:59:59+00:00','B-model',-5,'failed',0.5,100,200),
 ('still-running','2026-03-10T12:00:00+00:00','a-model',2000,'processing',NULL,NULL,NULL),
 ('at-end','2026-03-11T04:00:00+00:00','a-model',1000,'completed',NULL,NULL,NULL),
 ('too-old','2025-12-01T00:00:00+00:00','a-model',1000,'completed',NULL,NULL,NULL);
INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model, cost_usd, operation_kind,
                           estimated_openai_cost_usd) VALUES
 ('zero-cost','late-evening','2026-03-07T04:31:00+00:00','m-b',0.0,'dictation',NULL),
 ('estimate-1','x','2026-03-08T12:00:00+00:00','gpt-transcribe',NULL,'dictation',0.25),
 ('estimate-2','x','2026-03-08T13:00:00+00:00','gpt-transcribe',NULL,'dictation',0.5),
 ('compare','c','2026-03-10T01:00:00+00:00','only-requests',0.125,'compare',NULL);
)sql");
    // The start is included and the end is not: 'at-start' counts, 'at-end' does not. The end is
    // 04:00Z, not 05:00Z, because local midnight has moved by then.
    auto stats =
        query_usage_statistics(store, *read_rfc3339("2026-03-06T05:00:00Z"), *read_rfc3339("2026-03-11T04:00:00Z"));
    ASSERT_TRUE(stats) << stats.error().detail();
    std::string out;
    serialize_usage_statistics(*stats, out);
    // Audio is 1000 + 500 + 0 + 2000 = 3500, the negative duration counting as zero. Trimming is
    // floored per row: 900 - 600 gives 300 and 100 - 200 gives 0, where a plain sum would give
    // 200. Reported cost adds the dictation's own 0.5 to the attempt's 0.125. A cost of 0.0 is
    // still reported, and an estimate does not make an attempt priced. Models sort by bytes, so
    // "B-model" precedes "a-model".
    EXPECT_EQ(out,
              R"({"dictations":4,"completed":1,"failed":1,"interrupted":1,"apiRequests":4,"reportedCostUsd":0.625,)"
              R"("estimatedOpenaiCostUsd":0.75,"unpricedAttempts":2,"audioDurationMs":3500,"trimmedDurationMs":300,)"
              R"("measuredAudioDurationMs":1000,"measuredDictations":2,"daily":[)"
              R"({"date":"2026-03-06","dictations":2,"apiRequests":1,"reportedCostUsd":0.0,"hasReportedCost":true,)"
              R"("estimatedOpenaiCostUsd":null},)"
              R"({"date":"2026-03-07","dictations":0,"apiRequests":0,"reportedCostUsd":0.0,"hasReportedCost":false,)"
              R"("estimatedOpenaiCostUsd":null},)"
              R"({"date":"2026-03-08","dictations":1,"apiRequests":2,"reportedCostUsd":0.5,"hasReportedCost":true,)"
              R"("estimatedOpenaiCostUsd":0.75},)"
              R"({"date":"2026-03-09","dictations":0,"apiRequests":1,"reportedCostUsd":0.125,"hasReportedCost":true,)"
              R"("estimatedOpenaiCostUsd":null},)"
              R"({"date":"2026-03-10","dictations":1,"apiRequests":0,"reportedCostUsd":0.0,"hasReportedCost":false,)"
              R"("estimatedOpenaiCostUsd":null}],"models":[)"
              R"({"model":"B-model","dictations":1,"apiRequests":0,"reportedCostUsd":0.5,"hasReportedCost":true,)"
              R"("estimatedOpenaiCostUsd":null,"unpricedAttempts":0},)"
              R"({"model":"a-model","dictations":2,"apiRequests":0,"reportedCostUsd":0.0,"hasReportedCost":false,)"
              R"("estimatedOpenaiCostUsd":null,"unpricedAttempts":0},)"
              R"({"model":"gpt-transcribe","dictations":0,"apiRequests":2,"reportedCostUsd":0.0,)"
              R"("hasReportedCost":false,"estimatedOpenaiCostUsd":0.75,"unpricedAttempts":2},)"
              R"({"model":"m-b","dictations":1,"apiRequests":1,"reportedCostUsd":0.0,"hasReportedCost":true,)"
              R"("estimatedOpenaiCostUsd":null,"unpricedAttempts":0},)"
              R"({"model":"only-requests","dictations":0,"apiRequests":1,"reportedCostUsd":0.125,)"
              R"("hasReportedCost":true,"estimatedOpenaiCostUsd":null,"unpricedAttempts":0}]})");
    // The query pruned what lies beyond the 90 days, whatever range it was asked for.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_dictations WHERE recording_id='too-old'"), "0");
  }
}

TEST_F(HistoryStatistics, AnEmptyDayStillHasItsEntry) {
  auto store = open();
  // These bounds enclose March 8, which has only 23 hours in this zone, and the result must still
  // be one day.
  auto stats =
      query_usage_statistics(store, *read_rfc3339("2026-03-08T05:00:00Z"), *read_rfc3339("2026-03-09T04:00:00Z"));
  ASSERT_TRUE(stats);
  std::string out;
  serialize_usage_statistics(*stats, out);
  // With no rows the reported cost is 0.0 but the estimate is null, and the day is listed while
  // the model list stays empty.
  EXPECT_EQ(out, R"({"dictations":0,"completed":0,"failed":0,"interrupted":0,"apiRequests":0,"reportedCostUsd":0.0,)"
                 R"("estimatedOpenaiCostUsd":null,"unpricedAttempts":0,"audioDurationMs":0,"trimmedDurationMs":0,)"
                 R"("measuredAudioDurationMs":0,"measuredDictations":0,"daily":[{"date":"2026-03-08","dictations":0,)"
                 R"("apiRequests":0,"reportedCostUsd":0.0,"hasReportedCost":false,"estimatedOpenaiCostUsd":null}],)"
                 R"("models":[]})");
}

TEST_F(HistoryStatistics, ADamagedTimeCountsUnderItsFirstTenCharacters) {
  auto store = open();
  RawDb raw(db_path());
  // Text order puts it inside the range; its day key is the text itself.
  raw.exec(
      "INSERT INTO usage_attempts(attempt_id, recording_id, occurred_at, model) VALUES "
      "('odd','r','2026-03-06T99:99 broken','m')");
  auto stats =
      query_usage_statistics(store, *read_rfc3339("2026-03-06T05:00:00Z"), *read_rfc3339("2026-03-07T05:00:00Z"));
  ASSERT_TRUE(stats) << stats.error().detail();
  // The damaged row joins the entry the range already has for March 6 instead of adding a second
  // one. The assertion also guards the index below.
  ASSERT_EQ(stats->daily.size(), 1u);
  EXPECT_EQ(stats->daily[0].date, "2026-03-06");
  EXPECT_EQ(stats->daily[0].api_requests, 1);
  // The insert gives no cost_usd, so the attempt is counted as unpriced.
  EXPECT_EQ(stats->unpriced_attempts, 1);
}

}  // namespace
}  // namespace murmia::history::testing
