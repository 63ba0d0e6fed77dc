// A process killed at any moment while it writes the history, or while it builds the search index, leaves the
// index and the rows agreeing. The writer is a forked child ended with SIGKILL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "search_index_fixture.h"

namespace murmia::history::testing {
namespace {

// The fixture of the other index tests, as a suite of its own: a test program may hold these cases in another
// unity batch than those.
class HistorySearchIndexKilled : public HistorySearchIndex {};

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
          if (rows && !rows->empty())
            ok = mark_recording_cancelled(*store, (*rows)[rng() % rows->size()].id).has_value();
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

TEST_F(HistorySearchIndexKilled, AWriterKilledAtAnyMomentLeavesTheIndexAndTheRowsAgreeing) {
  {
    auto store = open();
    fill(store, 100);
  }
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
