// The trigram index behind the history search: the same pages and totals as reading every key, the index in
// step with the rows after every kind of write and after opening an older file, and a process killed at any
// moment leaving the two agreeing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <set>

#include "history/history_page.h"
#include "history/retention.h"
#include "history/search_text.h"
#include "history/sqlite_db.h"
#include "history/staged_delete.h"
#include "history_fixture.h"
#include "platform/log.h"

namespace murmia::history::testing {
namespace {

// The UTF-8 characters of a (valid) key.
std::vector<std::string> characters_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Every token the index holds, as "rowid offset term", against the tokens the listed rows' keys give: three
// characters at each character position (a cancelled tombstone gives none). Equal lists mean the index is exactly
// the listed rows' keys.
void expect_index_matches_rows(RawDb& raw) {
  raw.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_vocab USING fts5vocab(main, recordings_search, instance)");
  std::vector<std::string> indexed = raw.rows("SELECT doc || ' ' || offset || ' ' || term FROM temp.search_vocab");
  std::vector<std::string> expected;
  for (const std::string& row : raw.rows("SELECT rowid || ' ' || CASE WHEN last_error_code IS 'Cancelled' THEN '' ELSE search_text END "
                                        "FROM recordings")) {
    const auto space = row.find(' ');
    const std::string rowid = row.substr(0, space);
    const auto chars = characters_of(std::string_view(row).substr(space + 1));
    for (std::size_t k = 0; k + 3 <= chars.size(); ++k) {
      expected.push_back(rowid + " " + std::to_string(k) + " " + chars[k] + chars[k + 1] + chars[k + 2]);
    }
  }
  std::sort(indexed.begin(), indexed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(indexed.size(), expected.size());
  EXPECT_TRUE(indexed == expected) << "the index and the rows' keys differ";
  raw.exec("INSERT INTO recordings_search(recordings_search) VALUES('integrity-check')");
}

// The file as a version before the index left it.
constexpr const char* drop_index_sql =
    "DROP TRIGGER recordings_search_insert; DROP TRIGGER recordings_search_update; "
    "DROP TRIGGER recordings_search_delete; DROP TABLE recordings_search; "
    "DELETE FROM usage_meta WHERE key='search-index-v1';";

struct Listing {
  std::vector<std::string> ids;  // every page, in order
  std::vector<std::int64_t> totals;
  friend bool operator==(const Listing&, const Listing&) = default;
};

Listing list_everything(HistoryStore& store, const std::string& query, SearchPlan plan, std::int64_t limit = 37) {
  Listing out;
  std::optional<std::string> cursor;
  for (int guard = 0; guard < 1000; ++guard) {
    auto page = list_recordings_page(store, cursor, limit, query, plan);
    if (!page) {
      ADD_FAILURE() << page.error().detail();
      break;
    }
    for (const auto& item : page->items) out.ids.push_back(item.id);
    out.totals.push_back(page->total);
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  auto counted = count_recordings(store, query, plan);
  out.totals.push_back(counted ? *counted : -1);
  return out;
}

// Words of many kinds, so that a generated history holds Unicode, Russian, the LIKE wildcards and FTS5 syntax.
const std::vector<std::string> vocabulary = {
    "hello", "world", "Straße", "STRASSE", "ΣΟΦΟΣ", "σοφος", "ﬁle", "ﬂow", "Привет", "мир", "ЁЛКА", "ёлка",
    "100%", "50%_off", "a_b", "back\\slash", "quote\"d", "\"", "AND", "OR", "NOT", "NEAR(x y)", "col:umn", "*star",
    "🎤mic", "日本語テキスト", "naïve", "café", "İstanbul", "ǅemal", "meeting", "notes", "budget", "tomorrow",
    "the", "and", "lo", "ka", "x", "%", "_", "\\",
};

class HistorySearchIndex : public HistoryTest {
 protected:
  // `count` completed recordings of 1..12 words each; every seventh is turned into a cancelled tombstone, every
  // ninth failed with an error text, ties in the creation time on purpose.
  void fill(HistoryStore& store, int count, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int n = 0; n < count; ++n) {
      std::string transcript;
      const int words = length(rng);
      for (int w = 0; w < words; ++w) {
        if (w > 0) transcript += (rng() % 5 == 0) ? "  " : " ";
        transcript += vocabulary[word(rng)];
      }
      if (n == count / 2) transcript += " onlyonerowhasthisword";
      auto r = make_recording(numbered_id(n), fixture_now - std::chrono::seconds(n / 3), transcript);
      if (n % 9 == 0) {
        r.status = RecordingStatus::failed;
        r.last_error_code = "ProviderUnavailable";
        r.last_error_message = "Провайдер недоступен: 503";
      }
      ASSERT_TRUE(insert_recording(store, r));
      if (n % 7 == 3) {
        ASSERT_TRUE(mark_recording_cancelled(store, r.id));
      }
    }
  }
};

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

// A child process that writes until it is killed: inserts, transcript updates, cancellations and deletions, each
// in its own transaction, reporting each finished write on a pipe.
class KilledWriter {
 public:
  explicit KilledWriter(const std::filesystem::path& path, std::uint32_t seed) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      write_forever(path, seed, fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~KilledWriter() {
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // Waits for `writes` finished writes, then kills the child where it stands.
  void kill_after(int writes) {
    int seen = 0;
    char buffer[256];
    while (seen < writes) {
      const auto n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ADD_FAILURE() << "the writer ended early";
        break;
      }
      seen += static_cast<int>(n);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

 private:
  static void write_forever(const std::filesystem::path& path, std::uint32_t seed, int fd) {
    auto store = open_history_database(path);
    if (!store) ::_exit(2);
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
      if (!ok) ::_exit(3);
      const char done = '.';
      if (::write(fd, &done, 1) != 1) ::_exit(4);
    }
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
};

TEST_F(HistorySearchIndex, AWriterKilledAtAnyMomentLeavesTheIndexAndTheRowsAgreeing) {
  { auto store = open(); fill(store, 100); }
  for (std::uint32_t round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    KilledWriter writer(db_path(), round);
    writer.kill_after(static_cast<int>(round * 13));
    auto store = open();
    RawDb raw(db_path());
    expect_index_matches_rows(raw);
    for (const std::string query : {"hello", "мир", "100%", "lo"}) {
      EXPECT_EQ(list_everything(store, query, SearchPlan::indexed), list_everything(store, query, SearchPlan::scan));
    }
  }
}

TEST_F(HistorySearchIndex, AnOpeningKilledWhileItBuildsTheIndexLeavesNoHalfIndex) {
  {
    auto store = open();
    RawDb raw(db_path());
    raw.exec(std::string(drop_index_sql) +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000) "
             "INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,search_text) "
             "SELECT 'r'||i,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00',1,'completed','openai','m',"
             "'row number '||i FROM n");
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The first batch reported: the child is half-way through the build's transaction.
    log::set_sink([fd = fds[1]](const log::Record& record) {
      if (record.message == "search index progress") {
        const char c = '!';
        (void)!::write(fd, &c, 1);
        ::pause();
      }
    });
    (void)open_history_database(db_path());
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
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
