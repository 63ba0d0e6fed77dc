// A process killed at any moment while it writes the history, or while it builds the search index, leaves the
// index and the rows agreeing. The writer is this test program again in a child role, ended by force
// (support/child_process.h).
#include "search_index_fixture.h"
#include "support/child_process.h"

namespace murmia::history::testing {
namespace {

// The fixture of the other index tests, as a suite of its own: a test program may hold these cases in another
// unity batch than those.
class HistorySearchIndexKilled : public HistorySearchIndex {};

// Writes until it is killed: inserts, transcript updates, cancellations and deletions, each in its own
// transaction, telling the starting test of each finished write.
//   arguments: <history file> <seed>
MURMIA_CHILD_ROLE(history_killed_writer, args) {
  if (args.size() != 2) return 2;
  murmia::testing::ClockScope<> clock{fixture_now};  // the clock the test's own writes see
  auto store = open_history_database(std::filesystem::path(args[0]));
  if (!store) return 2;
  const auto seed = static_cast<std::uint32_t>(std::stoul(args[1]));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
  for (int n = 0;; ++n) {
    std::string transcript;
    for (int w = 0; w < 1 + n % 9; ++w) transcript += vocabulary[word(rng)] + " ";
    const std::string id = "w" + std::to_string(seed) + "-" + std::to_string(n);
    bool ok = true;
    switch (rng() % 5) {
      case 0:
      case 1:
        ok = insert_recording(*store, make_recording(id, fixture_now + std::chrono::seconds(n), transcript))
                 .has_value();
        break;
      case 2: {
        auto rows = list_all_recordings(*store);
        if (rows && !rows->empty()) {
          auto r = (*rows)[rng() % rows->size()];
          r.transcript = transcript;
          ok = commit_recording_update(*store, r).has_value();
        }
        break;
      }
      case 3: {
        auto rows = list_all_recordings(*store);
        if (rows && !rows->empty()) ok = mark_recording_cancelled(*store, (*rows)[rng() % rows->size()].id).has_value();
        break;
      }
      default: {
        auto rows = list_all_recordings(*store);
        if (rows && !rows->empty()) ok = delete_recording_rows(*store, (*rows)[rng() % rows->size()].id).has_value();
      }
    }
    if (!ok) return 3;
    murmia::testing::tell_parent(".");
  }
}

// Opens the history, whose index is missing, and stops for good inside the build's transaction, once its first
// batch is reported: the starting test ends it there.
//   arguments: <history file>
MURMIA_CHILD_ROLE(history_index_build_stopped, args) {
  if (args.size() != 1) return 2;
  murmia::testing::ClockScope<> clock{fixture_now};
  log::set_sink([](const log::Record& record) {
    if (record.message == "search index progress") {
      murmia::testing::tell_parent("!");
      murmia::testing::wait_to_be_ended();
    }
  });
  (void)open_history_database(std::filesystem::path(args[0]));
  return 0;
}

// Waits for `writes` finished writes of a killed writer, then ends it where it stands.
void kill_after(murmia::testing::ChildProcess& writer, int writes) {
  int seen = 0;
  char buffer[256];
  while (seen < writes) {
    const auto n = writer.read_some(buffer, sizeof buffer);
    if (n == 0) {
      ADD_FAILURE() << "the writer ended early";
      break;
    }
    seen += static_cast<int>(n);
  }
  EXPECT_TRUE(writer.end_by_force().forced);
}

TEST_F(HistorySearchIndexKilled, AWriterKilledAtAnyMomentLeavesTheIndexAndTheRowsAgreeing) {
  {
    auto store = open();
    fill(store, 100);
  }
  for (std::uint32_t round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    auto writer = murmia::testing::start_child_role("history_killed_writer", {db_path().string(), std::to_string(round)});
    kill_after(writer, static_cast<int>(round * 13));
    auto store = open();
    RawDb raw(db_path());
    expect_index_matches_rows(raw);
    for (const std::string query : {"hello", "мир", "100%", "lo"}) {
      EXPECT_EQ(list_everything(store, query, SearchPlan::indexed), list_everything(store, query, SearchPlan::scan));
    }
  }
}

TEST_F(HistorySearchIndexKilled, AnOpeningKilledWhileItBuildsTheIndexLeavesNoHalfIndex) {
  {
    auto store = open();
    RawDb raw(db_path());
    raw.exec(std::string(drop_index_sql) +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000) "
             "INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,search_text) "
             "SELECT 'r'||i,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00',1,'completed','openai','m',"
             "'row number '||i FROM n");
  }
  auto opening = murmia::testing::start_child_role("history_index_build_stopped", {db_path().string()});
  // The first batch reported: the child is half-way through the build's transaction.
  char c = 0;
  ASSERT_EQ(opening.read_some(&c, 1), 1u);
  EXPECT_TRUE(opening.end_by_force().forced);
  {
    RawDb raw(db_path());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'recordings_search%'"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_meta WHERE key='search-index-v1'"), "0");
  }
  auto store = open();
  RawDb raw(db_path());
  EXPECT_EQ(raw.one("SELECT value FROM usage_meta WHERE key='search-index-v1'"), "done");
  EXPECT_EQ(count_recordings(store, std::string("number 11999"), SearchPlan::indexed).value(), 11);
}

}  // namespace
}  // namespace murmia::history::testing
