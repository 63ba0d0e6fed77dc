// The history file shared with a second process that writes without pause: every write of this process waits for
// the other's lock (up to the busy timeout) instead of failing with "database is locked", on a fresh connection
// as on one in use, and whether or not the connection has read before it writes.
#include <functional>
#include <future>
#include <thread>

#include "history/history_page.h"
#include "history_fixture.h"
#include "support/child_process.h"

namespace murmia::history::testing {
namespace {

using HistorySecondWriter = HistoryTest;

// Writes through a connection of its own until it is killed: each write a transaction that inserts a recording
// (its search key reaching the index through the triggers) and deletes an older one, holding the lock three times
// as long as it leaves it free, so the other process nearly always meets the lock held and still finds it free
// within the busy timeout. It tells the starting test of its first write; a failed write ends it with a status of
// its own.
//   arguments: <history file>
MURMIA_CHILD_ROLE(history_busy_writer, args) {
  if (args.size() != 1) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open(args[0].c_str(), &db) != SQLITE_OK) return 2;
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  for (long n = 0;; ++n) {
    const std::string sql =
        "BEGIN IMMEDIATE; INSERT INTO recordings(id,created_at,updated_at,duration_ms,status,provider,model,"
        "search_text) VALUES('other-" + std::to_string(n) +
        "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00',1,'completed','openai','m',"
        "'the other writer''s words'); DELETE FROM recordings WHERE id='other-" + std::to_string(n - 5) +
        "';";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
    if (n == 0) murmia::testing::tell_parent(".");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The busy writer, started once it has written.
class BusyWriter {
 public:
  explicit BusyWriter(const std::filesystem::path& path)
      : child_(murmia::testing::start_child_role("history_busy_writer", {path.string()})) {
    char c = 0;
    if (child_.read_some(&c, 1) != 1 || c != '.') ADD_FAILURE() << "the second writer did not start";
  }

  // Kills the child; false when it had already ended (one of its own writes failed).
  bool stop() {
    const auto end = child_.end_by_force();
    if (!end.forced) ADD_FAILURE() << "the second writer ended with status " << end.exit_code.value_or(-1);
    return end.forced;
  }

 private:
  murmia::testing::ChildProcess child_;
};

TEST_F(HistorySecondWriter, EveryWriteWaitsForTheOtherProcessInsteadOfFailing) {
  { auto store = open(); }
  BusyWriter other(db_path());
  std::vector<std::string> failures;
  auto expect_ok = [&](const auto& result, const std::string& what) {
    if (!result) failures.push_back(what + ": " + std::string(result.error().detail()));
  };
  for (int round = 0; round < 60; ++round) {
    // A connection of its own each round, as the clean-up of a cancelled recording opens.
    auto opened = open_history_database(db_path());
    expect_ok(opened, "open");
    if (!opened) continue;
    auto& store = *opened;
    // Every other round reads first, as the history page and the search do.
    if (round % 2 == 1) expect_ok(count_recordings(store, std::string("writer")), "search");
    const std::string id = "mine-" + std::to_string(round);
    auto r = make_recording(id, fixture_now + std::chrono::hours(1) + std::chrono::seconds(round), "my words");
    expect_ok(insert_recording(store, r), "insert");
    expect_ok(insert_transcription_attempt(store, make_attempt(id + "-a", id, 1, r.created_at, r.created_at),
                                           0.001, std::nullopt, std::nullopt),
              "attempt");
    r.transcript = "my words, retried";
    expect_ok(commit_recording_update(store, r), "update");
    if (round % 3 == 0) {
      expect_ok(mark_recording_cancelled(store, id), "cancel");
    } else {
      expect_ok(delete_recording_rows(store, id), "delete");
    }
  }
  EXPECT_TRUE(other.stop());
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // Everything this process wrote is there: the tombstones of the cancelled ones, nothing of the deleted ones.
  RawDb raw(db_path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings WHERE id LIKE 'mine-%'"), "20");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings WHERE id LIKE 'mine-%' AND last_error_code='Cancelled'"), "20");
}

// The other connection holds the write lock as each write of a freshly opened store begins, and commits a moment
// later: every write waits for it, the first one on the connection (whose statements first read the index's own
// tables) as well as the later ones.
TEST_F(HistorySecondWriter, AFreshConnectionsFirstWritesWaitForALockHeldElsewhere) {
  { auto store = open(); }
  struct Case {
    const char* name;
    std::function<Result<void>(HistoryStore&)> write;
  };
  const auto r = make_recording("held", fixture_now, "words while the lock is held");
  const std::vector<Case> cases = {
      {"insert", [&](HistoryStore& s) { return insert_recording(s, r); }},
      {"update", [&](HistoryStore& s) -> Result<void> {
         auto changed = r;
         changed.transcript = "changed while the lock is held";
         auto done = commit_recording_update(s, changed);
         if (!done) return std::unexpected(done.error());
         return {};
       }},
      {"cancel", [&](HistoryStore& s) -> Result<void> {
         auto done = mark_recording_cancelled(s, r.id);
         if (!done) return std::unexpected(done.error());
         return {};
       }},
      {"delete", [&](HistoryStore& s) -> Result<void> {
         auto done = delete_recording_rows(s, r.id);
         if (!done) return std::unexpected(done.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    std::promise<void> held;
    std::thread other([&] {
      RawDb raw(db_path());
      raw.exec("BEGIN IMMEDIATE; INSERT INTO usage_meta(key, value) VALUES('other-" + std::string(c.name) + "', 'x')");
      held.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      raw.exec("COMMIT");
    });
    held.get_future().wait();
    auto done = c.write(store);
    other.join();
    EXPECT_TRUE(done.has_value()) << done.error().detail();
  }
}

}  // namespace
}  // namespace murmia::history::testing
