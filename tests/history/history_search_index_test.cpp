// The trigram index behind the history search: the same pages and totals as reading every key, and the index in
// step with the rows after every kind of write and after opening an older file.
#include "search_index_fixture.h"

namespace murmia::history::testing {
namespace {

TEST_F(HistorySearchIndex, IndexedSearchGivesTheSamePagesAndTotalsAsReadingEveryKey) {
  auto store = open();
  fill(store, 1500);
  {
    // Tombstones that kept their key, as an older version could leave them: still never listed.
    RawDb raw(db_path());
    raw.exec("UPDATE recordings SET last_error_code='Cancelled' WHERE rowid % 13 = 4");
  }
  const std::string long_query(300, 'o');
  const std::string transcript_part = "hello world Straße";
  // Longer than LIKE takes: instr decides, the index still picks the rows.
  std::string beyond_like(60'000, 'a');
  struct Case {
    std::string query;
    bool some = true;  // the query matches at least one row
  };
  const std::vector<Case> cases = {
      {"x"},                         // one character
      {"lo"},                        // two letters
      {"ka"},                        // two letters, not enough for a trigram
      {"мир"},                       // three Russian letters
      {"ПРИВЕТ"},                    // Russian, upper case
      {"привет мир", false},         // two words never adjacent in this order... or sometimes
      {"hello"},                     // a common word
      {"HeLLo WoRLD"},               // case variants across a word gap
      {"strasse"},                   // the sharp s folded
      {"STRAßE"},                    //
      {"σοφοσ"},                     // final sigma folded
      {"ΣΟΦΟΣ"},                     //
      {"file"},                      // ligature folded
      {"ёлка"},                      //
      {"100%"},                      // LIKE's wildcards stand for themselves
      {"%_o"},                       //
      {"a_b"},                       //
      {"%"},                         //
      {"_"},                         //
      {"\\"},                        // the escape character
      {"back\\sl"},                  //
      {"quote\"d"},                  // FTS5's quote
      {"\"\"", false},               //
      {"NEAR(x y)"},                 // FTS5 syntax is plain text here
      {"col:umn"},                   //
      {"*star"},                     //
      {"and"},                       //
      {"AND OR", false},             //
      {"🎤mic"},                     // outside the basic plane
      {"日本語"},                    //
      {"naïve café"},                //
      {"İSTANBUL"},                  // the dotted capital I
      {"istanbul", false},           // its fold keeps the dot
      {"ǆemal"},                     //
      {"onlyonerowhasthisword"},     // one row
      {"gpt-4o-mini-transcribe"},    // the model: most rows
      {"провайдер недоступен"},      // the error message of the failed rows
      {"providerunavailable"},       // the error code
      {"  meeting  "},               // trimmed
      {std::string("mee\0ting", 8)}, // a NUL is dropped
      {"zzzz-nothing-matches", false},
      {long_query, false},           // long
      {transcript_part, false},      //
      {beyond_like, false},          // beyond LIKE's pattern length
      {"cancelled", false},          // tombstones are never listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    const Listing indexed = list_everything(store, c.query, SearchPlan::indexed);
    const Listing scanned = list_everything(store, c.query, SearchPlan::scan);
    EXPECT_EQ(indexed, scanned);
    if (c.some) {
      EXPECT_FALSE(scanned.ids.empty());
    }
    EXPECT_EQ(static_cast<std::int64_t>(scanned.ids.size()), scanned.totals.back());
  }
  // One row, most rows: the table reaches both ends.
  EXPECT_EQ(list_everything(store, "onlyonerowhasthisword", SearchPlan::indexed).ids.size(), 1u);
  EXPECT_GT(list_everything(store, "gpt-4o-mini-transcribe", SearchPlan::indexed).ids.size(), 1100u);
}

TEST_F(HistorySearchIndex, QueriesOfThreeCharactersOrMoreAreAnsweredByTheIndex) {
  auto store = open();
  fill(store, 200);
  const auto before_three = list_everything(store, "hel", SearchPlan::indexed);
  const auto before_two = list_everything(store, "he", SearchPlan::indexed);
  ASSERT_FALSE(before_three.ids.empty());
  {
    // Emptied behind the triggers' back: only a search that uses the index misses the rows.
    RawDb raw(db_path());
    raw.exec("INSERT INTO recordings_search(recordings_search) VALUES('delete-all')");
  }
  store.db().count_cache.clear();
  EXPECT_TRUE(list_everything(store, "hel", SearchPlan::indexed).ids.empty());
  EXPECT_EQ(list_everything(store, "hel", SearchPlan::scan), before_three);
  EXPECT_EQ(list_everything(store, "he", SearchPlan::indexed), before_two);
}

TEST_F(HistorySearchIndex, EveryWriteKeepsTheIndexInStep) {
  auto store = open();
  fill(store, 60);
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    RawDb raw(db_path());
    expect_index_matches_rows(raw);
  };
  check("inserts");

  auto r = find_recording(store, numbered_id(10)).value().value();
  r.transcript = "a reprocessed transcript";
  ASSERT_TRUE(commit_recording_update(store, r));
  check("transcript update");
  r.status = RecordingStatus::failed;
  r.last_error_code = "NetworkError";
  r.last_error_message = "connection reset";
  ASSERT_TRUE(commit_recording_update(store, r));
  check("failure written");
  r.updated_at += 1s;  // a write that leaves the key as it is
  ASSERT_TRUE(commit_recording_update(store, r));
  check("same key");

  ASSERT_TRUE(mark_recording_cancelled(store, numbered_id(11)));
  check("cancelled");
  {
    RawDb raw(db_path());
    raw.exec("UPDATE recordings SET last_error_code='Cancelled' WHERE id='" + numbered_id(14) + "'");
  }
  check("a tombstone that kept its key");
  {
    RawDb raw(db_path());
    raw.exec("UPDATE recordings SET last_error_code=NULL WHERE id='" + numbered_id(14) + "'");
  }
  check("a tombstone listed again");
  ASSERT_TRUE(delete_recording_rows(store, numbered_id(12)));
  check("deletion");
  auto entry = find_recording(store, numbered_id(13)).value().value();
  ASSERT_TRUE(delete_history_entry(store, audio_dir(), entry));
  check("the history page's deletion");

  clock->advance(std::chrono::hours(24 * 40));
  auto young = make_recording("young", clock->system_now(), "kept by retention");
  ASSERT_TRUE(insert_recording(store, young));
  auto outcome = apply_retention(store, audio_dir(), RetentionPolicy{30}, std::nullopt, {}, {});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->deleted.empty());
  check("retention");
  EXPECT_EQ(list_everything(store, "retention", SearchPlan::indexed).ids, std::vector<std::string>{"young"});

  const auto everything = list_all_recordings(store).value();
  for (const auto& row : everything) {
    auto deleted = delete_recording_rows(store, row.id);
    ASSERT_TRUE(deleted) << row.id << ": " << deleted.error().detail();
  }
  check("delete all");
  EXPECT_TRUE(list_everything(store, "kept", SearchPlan::indexed).ids.empty());
}

TEST_F(HistorySearchIndex, OpeningAFileWithoutTheIndexBuildsItOnceAndLogsTheProgress) {
  {
    auto store = open();
    fill(store, 450);  // fewer rows than one batch
  }
  {
    // As an earlier version left it: no index, keys folded by an older fold, one key still holding a NUL.
    RawDb raw(db_path());
    raw.exec(std::string(drop_index_sql) +
             "DELETE FROM usage_meta WHERE key='search-fold-v2';"
             "UPDATE recordings SET search_text=upper(search_text);"
             "UPDATE recordings SET search_text='hel' || char(0) || 'lo' WHERE id='" + numbered_id(5) + "'");
  }
  std::vector<std::string> lines;
  log::set_sink([&](const log::Record& record) {
    if (record.target != "murmia_lib::history::search_index") return;
    std::string line(record.message);
    for (const auto& f : record.fields) line += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(line);
  });
  { auto store = open(); }
  { auto store = open(); }  // the second open builds nothing
  log::set_sink({});
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "building search index recordings=450");
  EXPECT_EQ(lines[1].rfind("search index built indexed=450 elapsed_ms=", 0), 0u) << lines[1];
  RawDb raw(db_path());
  expect_index_matches_rows(raw);
  EXPECT_EQ(raw.one("SELECT value FROM usage_meta WHERE key='search-index-v1'"), "done");

  // The NUL key is folded again at every open, through the index as well.
  raw.exec("UPDATE recordings SET search_text='wor' || char(0) || 'ld' WHERE id='" + numbered_id(6) + "'");
  { auto store = open(); }
  expect_index_matches_rows(raw);
}

TEST_F(HistorySearchIndex, ALargerHistoryIsIndexedInLoggedBatches) {
  {
    auto store = open();
    RawDb raw(db_path());
    raw.exec(std::string(drop_index_sql) +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<45000) "
             "INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,search_text) "
             "SELECT 'r'||i,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00',1,'completed','openai','m',"
             "'row number '||i FROM n");
  }
  std::vector<std::string> lines;
  log::set_sink([&](const log::Record& record) {
    if (record.target != "murmia_lib::history::search_index") return;
    std::string line(record.message);
    for (const auto& f : record.fields) line += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(line);
  });
  auto store = open();
  log::set_sink({});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "building search index recordings=45000");
  EXPECT_EQ(lines[1], "search index progress indexed=20000 recordings=45000");
  EXPECT_EQ(lines[2], "search index progress indexed=40000 recordings=45000");
  EXPECT_EQ(lines[3].rfind("search index built indexed=45000 ", 0), 0u) << lines[3];
  EXPECT_EQ(list_everything(store, "number 44999", SearchPlan::indexed).ids, std::vector<std::string>{"r44999"});
  EXPECT_EQ(count_recordings(store, std::string("row number 1"), SearchPlan::indexed).value(), 11111);
}

}  // namespace
}  // namespace murmia::history::testing
