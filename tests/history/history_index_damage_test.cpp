// A history file whose search index was damaged (by a crash of another program, a disk fault, a hand-edited
// file): the opening finds it out of step and rebuilds it, or, where it cannot be rebuilt, stores recordings and
// searches without it; a write or a search that meets a failing index mends it or goes around it. Each case gives
// the same search answers as reading every key, and never refuses a new recording.
#include <fstream>
#include <functional>

#include "history/history_page.h"
#include "history/retention.h"
#include "history/search_index.h"
#include "history/sqlite_db.h"
#include "history/staged_delete.h"
#include "history_fixture.h"
#include "platform/log.h"

namespace murmia::history::testing {
namespace {

constexpr int stored_rows = 600;

class HistoryIndexDamage : public HistoryTest {
 protected:
  // Every third row says "hello"; the others do not. Written in one statement of a raw connection: the triggers
  // fill the index as the program's inserts do.
  void fill() {
    { auto store = open(); }
    RawDb(db_path()).exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(stored_rows - 1) +
        ") INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,transcript,search_text) "
        "SELECT printf('00000000-0000-4000-8000-%012d', i), printf('2026-01-01T00:%02d:%02d+00:00', i/60, i%60), "
        "'2026-01-01T00:00:00+00:00', 1500, 'completed', 'openrouter', 'm', "
        "CASE WHEN i%3=0 THEN 'hello number '||i ELSE 'goodbye '||i END, "
        "CASE WHEN i%3=0 THEN 'hello number '||i ELSE 'goodbye '||i END FROM n");
  }

  // The index's log records while `body` runs.
  template <class Body>
  std::vector<std::string> logged(Body&& body) {
    std::vector<std::string> lines;
    log::set_sink([&](const log::Record& record) {
      if (record.target != "murmia_lib::history::search_index") return;
      std::string line(record.message);
      for (const auto& f : record.fields) line += " " + std::string(f.name) + "=" + f.value;
      lines.push_back(line);
    });
    body();
    log::set_sink({});
    return lines;
  }

  // Pages of every query through the program's plan against reading every key, and the true count.
  void expect_search_answers(HistoryStore& store, const std::string& query, std::int64_t expected) {
    SCOPED_TRACE(query);
    auto indexed = count_recordings(store, query, SearchPlan::indexed);
    ASSERT_TRUE(indexed) << indexed.error().detail();
    EXPECT_EQ(*indexed, expected);
    EXPECT_EQ(count_recordings(store, query, SearchPlan::scan).value(), expected);
    auto page = list_recordings_page(store, std::nullopt, 200, query, SearchPlan::indexed);
    ASSERT_TRUE(page) << page.error().detail();
    auto plain = list_recordings_page(store, std::nullopt, 200, query, SearchPlan::scan);
    ASSERT_TRUE(plain);
    EXPECT_EQ(page->total, expected);
    ASSERT_EQ(page->items.size(), plain->items.size());
    for (std::size_t i = 0; i < page->items.size(); ++i) EXPECT_EQ(page->items[i].id, plain->items[i].id);
  }

  // Overwrites one page of the closed file (its log checkpointed into it first) with bytes no page holds.
  void damage_page_of(const std::string& table) {
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
      RawDb raw(db_path());
      raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      page = std::stoll(raw.one("SELECT rootpage FROM sqlite_master WHERE name='" + table + "'"));
      page_size = std::stoll(raw.one("PRAGMA page_size"));
    }
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    file.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file);
  }
};

constexpr std::int64_t hellos = (stored_rows + 2) / 3;

TEST_F(HistoryIndexDamage, EachKindOfDamageIsFoundAtOpeningAndNeitherSearchNorStoringSuffers) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::int64_t added_hellos;  // rows the damage itself added
    bool rebuilt;               // whether the index can be made again (else the program goes without it)
  };
  const auto sql = [this](std::string text) {
    return [this, text] { RawDb(db_path()).exec(text); };
  };
  const std::vector<Case> cases = {
      {"emptied", sql("INSERT INTO recordings_search(recordings_search) VALUES('delete-all')"), 0, true},
      {"garbage structure record", sql("UPDATE recordings_search_data SET block=X'0102030405060708' WHERE id=10"), 0,
       true},
      {"triggers dropped, rows added",
       sql("DROP TRIGGER recordings_search_insert; DROP TRIGGER recordings_search_update; "
           "DROP TRIGGER recordings_search_delete; "
           "INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,search_text) VALUES "
           "('x1','2026-02-01T00:00:00+00:00','2026-02-01T00:00:00+00:00',1,'completed','openai','m','hello x1'),"
           "('x2','2026-02-01T00:00:01+00:00','2026-02-01T00:00:01+00:00',1,'completed','openai','m','hello x2'),"
           "('x3','2026-02-01T00:00:02+00:00','2026-02-01T00:00:02+00:00',1,'completed','openai','m','hello x3')"),
       3, true},
      {"bad configuration version", sql("UPDATE recordings_search_config SET v=99 WHERE k='version'"), 0, true},
      {"index table dropped", sql("DROP TABLE recordings_search"), 0, true},
      {"damaged index page", [this] { damage_page_of("recordings_search_data"); }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    fill();
    c.damage();
    std::optional<HistoryStore> store;
    const auto lines = logged([&] {
      auto opened = open_history_database(db_path());
      ASSERT_TRUE(opened) << opened.error().detail();
      store.emplace(std::move(*opened));
    });
    ASSERT_TRUE(store);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("search index out of step with the recordings, rebuilding it reason=", 0), 0u)
        << lines.front();
    EXPECT_EQ(store->db().search_index, c.rebuilt);

    expect_search_answers(*store, "hello", hellos + c.added_hellos);
    expect_search_answers(*store, "goodbye 59", 8);
    ASSERT_TRUE(insert_recording(*store, make_recording("new", fixture_now + std::chrono::hours(2), "hello again")));
    expect_search_answers(*store, "hello", hellos + c.added_hellos + 1);
    expect_search_answers(*store, "again", 1);
    ASSERT_TRUE(mark_recording_cancelled(*store, "new"));
    ASSERT_TRUE(delete_recording_rows(*store, numbered_id(0)));
    expect_search_answers(*store, "hello", hellos + c.added_hellos - 1);

    RawDb raw(db_path());
    if (c.rebuilt) {
      // In step again: a row of the index per recording, its three triggers, and its marker.
      EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings_search_docsize"), raw.one("SELECT COUNT(*) FROM recordings"));
      EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'recordings_search_%'"),
                "3");
      raw.exec("INSERT INTO recordings_search(recordings_search) VALUES('integrity-check')");
    } else {
      // Going without it: no triggers that would fail each write, and no marker, so the next opening tries again.
      EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'recordings_search_%'"),
                "0");
      EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_meta WHERE key='search-index-v1'"), "0");
    }
    store.reset();
    // A second opening of the mended file is quiet, and of the unmendable one answers the same.
    auto again = open();
    EXPECT_EQ(again.db().search_index, c.rebuilt);
    expect_search_answers(again, "hello", hellos + c.added_hellos - 1);
  }
}

// The index dropped by another connection while the store is open: the next search answers by reading every key
// (and says so in the log), and the next write rebuilds the index and is stored.
TEST_F(HistoryIndexDamage, AnIndexThatFailsWhileOpenIsGoneAroundBySearchesAndMendedByTheNextWrite) {
  fill();
  auto store = open();
  ASSERT_TRUE(store.db().search_index);
  RawDb(db_path()).exec("DROP TABLE recordings_search");

  const auto search_lines = logged([&] { expect_search_answers(store, "hello", hellos); });
  ASSERT_EQ(search_lines.size(), 1u) << ::testing::PrintToString(search_lines);
  EXPECT_EQ(search_lines[0].rfind("search index failed, searching without it error=", 0), 0u) << search_lines[0];
  EXPECT_FALSE(store.db().search_index);

  const auto write_lines = logged([&] {
    ASSERT_TRUE(insert_recording(store, make_recording("new", fixture_now + std::chrono::hours(2), "hello again")));
  });
  ASSERT_FALSE(write_lines.empty());
  EXPECT_EQ(write_lines[0].rfind("search index out of step with the recordings, rebuilding it reason=", 0), 0u);
  EXPECT_TRUE(store.db().search_index);
  expect_search_answers(store, "hello", hellos + 1);
  RawDb raw(db_path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings_search_docsize"), raw.one("SELECT COUNT(*) FROM recordings"));
}

// Every deletion meets the same repair as the other writes: the history page's, the one delete-all makes of each
// row, the retention pass's and the retention's confirmed deletions each mend an index that fails while the store
// is open, and the rows go.
TEST_F(HistoryIndexDamage, DeletionsOfThePageAndOfTheRetentionMendAFailingIndex) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(HistoryStore&)> remove;  // deletes numbered rows 0 and 3 (both say "hello"), or all old rows
    std::int64_t hellos_left;  // the two young rows say "hello" too
  };
  const auto row = [](HistoryStore& store, int n) { return find_recording(store, numbered_id(n)).value().value(); };
  const std::vector<Case> cases = {
      {"the history page's deletion",
       [&](HistoryStore& store) {
         for (int n : {0, 3}) {
           auto done = delete_history_entry(store, audio_dir(), row(store, n));
           ASSERT_TRUE(done) << done.error().detail();
           EXPECT_TRUE(*done);
         }
       },
       hellos - 2 + 2},
      {"delete-all's deletion of a row",
       [&](HistoryStore& store) {
         for (int n : {0, 3}) {
           auto done = delete_recording_with_staged_audio(store, audio_dir(), row(store, n));
           ASSERT_TRUE(done) << done.error().detail();
           EXPECT_EQ(*done, DeleteOutcome::deleted);
         }
       },
       hellos - 2 + 2},
      {"the retention's confirmed deletions",
       [&](HistoryStore& store) {
         auto report = apply_retention_deletions(store, audio_dir(), {numbered_id(0), numbered_id(3)}, {}, {});
         ASSERT_TRUE(report) << report.error().detail();
         EXPECT_EQ(report->deleted, (Ids{numbered_id(0), numbered_id(3)}));
         EXPECT_TRUE(report->failed.empty()) << ::testing::PrintToString(report->failed);
       },
       hellos - 2 + 2},
      {"the retention pass",
       [&](HistoryStore& store) {
         clock->advance(std::chrono::hours(24 * 40));
         auto outcome = apply_retention(store, audio_dir(), RetentionPolicy{30}, std::nullopt, {}, {});
         ASSERT_TRUE(outcome) << outcome.error().detail();
         EXPECT_EQ(outcome->deleted.size(), static_cast<std::size_t>(stored_rows));
         EXPECT_TRUE(outcome->incomplete.empty()) << ::testing::PrintToString(outcome->incomplete);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    fill();
    // Two rows the retention keeps, added while the index was sound.
    RawDb(db_path()).exec(
        "INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,search_text) VALUES "
        "('young1','2026-02-09T00:00:00+00:00','2026-02-09T00:00:00+00:00',1,'completed','openai','m','hello young'),"
        "('young2','2026-02-09T00:00:01+00:00','2026-02-09T00:00:01+00:00',1,'completed','openai','m','hello too')");
    auto store = open();
    ASSERT_TRUE(store.db().search_index);
    RawDb(db_path()).exec("DROP TABLE recordings_search");

    const auto lines = logged([&] { c.remove(store); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("search index out of step with the recordings, rebuilding it reason=", 0), 0u) << lines[0];
    EXPECT_TRUE(store.db().search_index);
    expect_search_answers(store, "hello", c.hellos_left);
    RawDb raw(db_path());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings_search_docsize"), raw.one("SELECT COUNT(*) FROM recordings"));
    raw.exec("INSERT INTO recordings_search(recordings_search) VALUES('integrity-check')");
  }
}

// A write that fails for a reason of its own is not taken for the index's fault: nothing is rebuilt.
TEST_F(HistoryIndexDamage, AWriteFailingForAnotherReasonLeavesTheIndexAlone) {
  fill();
  auto store = open();
  std::vector<std::string> lines = logged([&] {
    // The id is taken.
    EXPECT_FALSE(insert_recording(store, make_recording(numbered_id(5), fixture_now, "hello twice")));
  });
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(store.db().search_index);
  expect_search_answers(store, "hello", hellos);
}

}  // namespace
}  // namespace murmia::history::testing
