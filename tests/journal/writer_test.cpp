// The writer on real files: rotation, the segment limit, failures that switch the journal off, and the lock.
#include <gtest/gtest.h>
#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "journal/runtime_journal.h"
#include "journal_test_support.h"
#include "platform/os.h"
#include "platform/panic.h"
#include "support/clock_scope.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::journal {
namespace {

using murmia::testing::ClockScope;
using murmia::testing::read_file;
using murmia::testing::TempDir;
using murmia::testing::write_file;
namespace fs = std::filesystem;

// A clock whose wall-clock reading runs a test action; the journal reads it while holding its lock.
class HookClock final : public platform::Clock {
 public:
  // Runs once: system_now takes the action out before calling it, so an action that writes to the
  // journal again, or throws, does not run a second time.
  std::function<void()> on_system_now;
  platform::Instant now() override { return std::chrono::steady_clock::now(); }
  platform::SystemTime system_now() override {
    if (auto action = std::exchange(on_system_now, nullptr)) action();
    return platform::SystemTime{std::chrono::seconds{1'767'225'600}};
  }
  void sleep_until(platform::Instant) override {}
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, platform::Instant,
                  const std::function<bool()>& ready) override {
    // Never sleeps: the answer is what the condition says at the moment of the call.
    return ready();
  }
};

// Every entry of the folder with its content ("<dir>" or "<link>" for the others).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // symlink_status looks at the entry itself and not at a link's target, so a link is not read
    // through; it ends up as "<other>", like anything that is neither a regular file nor a folder.
    const auto st = fs::symlink_status(e.path());
    std::string content = fs::is_regular_file(st) ? read_file(e.path()) : fs::is_directory(st) ? "<dir>" : "<other>";
    out[e.path().filename().string()] = content;
  }
  return out;
}

fs::path seg(const fs::path& folder, int i) { return journal_segment_path(folder, static_cast<std::size_t>(i)); }

// Measures a record by formatting it the way the writer does, line end included. The real process
// id goes in because its number of digits changes the length; the epoch stands in for the time, so
// the tests that compare this with file sizes need a time text of constant width.
std::size_t line_length(const Event& event) {
  return format_journal_line(testing::uuid(testing::run_a), platform::SystemTime{}, platform::process_id(), event)
      .size();
}

// A panic record whose line is exactly `length` bytes long.
Event record_of_length(std::size_t length) {
  events::Panic p{std::string(), 1, 1, "ThreadId(1)", true};
  // The length with an empty source_file is the fixed part of the line. Each 'x' then adds one
  // byte, since it needs no JSON escape: with a base of 200, a length of 1000 takes 800 of them. A
  // length below the base would wrap around in the unsigned subtraction.
  const std::size_t base = line_length(p);
  p.source_file = std::string(length - base, 'x');
  return p;
}

TEST(JournalRotation, GapMovesUpAndTheOldestSegmentIsDropped) {
  TempDir dir;
  for (int i : {0, 1, 2, 4, 5, 6, 7}) write_file(seg(dir.path(), i), "seg" + std::to_string(i));
  ASSERT_TRUE(rotate_journal_segments(dir.path(), 8));
  // Each segment moves up by one, so the gap at 03 becomes a gap at 04 and is not closed. The
  // content of 07 has no slot left and is gone, and 00 is free for the next file.
  const std::map<std::string, std::string> expected = {
      {"runtime-journal-01.jsonl", "seg0"}, {"runtime-journal-02.jsonl", "seg1"}, {"runtime-journal-03.jsonl", "seg2"},
      {"runtime-journal-05.jsonl", "seg4"}, {"runtime-journal-06.jsonl", "seg5"}, {"runtime-journal-07.jsonl", "seg6"},
  };
  EXPECT_EQ(snapshot(dir.path()), expected);
}

TEST(JournalRotation, EightRotationsLeaveNothingFromBefore) {
  TempDir dir;
  const fs::path folder = dir / "diagnostics";
  fs::create_directories(folder);
  for (int i = 1; i < 8; ++i) write_file(seg(folder, i), "old\n");
  const Event event = events::Ready{};
  // A limit of exactly one line: every record after the first rotates.
  auto journal = testing::open_test_journal(folder, testing::run_a, line_length(event));
  // The first record fills segment 00 and the other eight rotate. An old segment 01 reaches 07
  // after six rotations and drops out with the seventh; the eighth drops the first new record,
  // which leaves records two to nine in the eight files.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(journal->write_locked(event)) << i;
  const auto files = snapshot(folder);
  ASSERT_EQ(files.size(), 8u);
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(content.size(), line_length(event));
    EXPECT_NE(content.find(R"("event":{"name":"ready"})"), std::string::npos);
  }
}

// A folder where the rotation would move a segment (the links and FIFOs of Linux are in
// special_segments_test.cpp).
TEST(JournalRotation, NonRegularSegmentSwitchesTheJournalOff) {
  {
    TempDir dir;
    const fs::path folder = dir / "diagnostics";
    const Event event = events::SetupStarted{};
    // With room for one line only, the second write has to rotate and so meets the folder planted
    // at 05.
    auto journal = testing::open_test_journal(folder, testing::run_a, line_length(event));
    ASSERT_TRUE(journal->write_locked(event));
    fs::create_directory(seg(folder, 5));

    auto failed = journal->write_locked(event);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "journal segment is not a regular file");
    // The check comes before any change: segment 00 is still where it was, with its one line.
    EXPECT_EQ(read_file(seg(folder, 0)).size(), line_length(event));
    EXPECT_FALSE(fs::exists(seg(folder, 1)));

    // Taken after the failure, so the comparison below shows that a disabled journal neither
    // retries the rotation nor adds a line.
    const auto before = snapshot(folder);
    auto refused = journal->write_locked(event);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "journal disabled");
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST(JournalLimit, ALineOfExactlyTheLimitFitsAndRotatesOnlyWithTheNextRecord) {
  TempDir dir;
  const fs::path folder = dir / "diagnostics";
  auto journal = testing::open_test_journal(folder);
  const Event full = record_of_length(journal_segment_byte_limit);
  ASSERT_EQ(line_length(full), journal_segment_byte_limit);

  ASSERT_TRUE(journal->write_locked(full));
  // The limit is inclusive: a file that is exactly full stays in place, and it is the next record,
  // however short, that moves it to 01.
  EXPECT_EQ(fs::file_size(seg(folder, 0)), journal_segment_byte_limit);
  EXPECT_FALSE(fs::exists(seg(folder, 1)));

  ASSERT_TRUE(journal->write_locked(events::Ready{}));
  EXPECT_EQ(fs::file_size(seg(folder, 1)), journal_segment_byte_limit);
  EXPECT_EQ(fs::file_size(seg(folder, 0)), line_length(events::Ready{}));
}

TEST(JournalLimit, ALineOneByteOverTheLimitIsRefusedAndSwitchesTheJournalOff) {
  TempDir dir;
  const fs::path folder = dir / "diagnostics";
  auto journal = testing::open_test_journal(folder);
  // One byte more could not fit even into an empty segment, so a rotation would not help and the
  // record is refused as a whole.
  auto refused = journal->write_locked(record_of_length(journal_segment_byte_limit + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "journal record exceeds segment limit");
  // This record would fit easily; it is refused because the failure before it has switched the
  // journal off for good.
  EXPECT_EQ(journal->write_locked(events::Ready{}).error().message, "journal disabled");
  EXPECT_EQ(fs::file_size(seg(folder, 0)), 0u);
}

// exit_complete is the run's last record: what the system still sends the windows while the process winds down
// after it (the rest of a log-off's WM_ENDSESSION round) is refused, by the waiting write and the one that never
// waits alike.
TEST(JournalEnd, NothingIsWrittenAfterTheRunsExitRecord) {
  TempDir dir;
  const fs::path folder = dir / "diagnostics";
  auto journal = testing::open_test_journal(folder);
  ASSERT_TRUE(journal->write_locked(events::Ready{}));
  ASSERT_TRUE(journal->write_locked(events::ExitComplete{ExitCompleteSource::event_loop_exit}));
  // The reference for the end of the test: the three refused writes must leave the file byte for
  // byte as it is now.
  const std::string closed = read_file(seg(folder, 0));

  const Event late = events::NativeWindowMessage{NativeWindowMessageKind::end_session};
  auto waited = journal->write_locked(late);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "journal closed: the run's exit is recorded");
  EXPECT_FALSE(journal->try_write(late));
  // A second exit record is refused like any other, so a run has at most one.
  EXPECT_FALSE(journal->write_locked(events::ExitComplete{ExitCompleteSource::event_loop_exit}));

  EXPECT_EQ(read_file(seg(folder, 0)), closed);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), '\n'), 2);
  EXPECT_NE(closed.rfind("\"exit_complete\""), std::string::npos);
  EXPECT_GT(closed.rfind("\"exit_complete\""), closed.rfind("\"ready\""));
}

TEST(JournalFailure, AFailedStepLosesTheRecordAndEveryLaterOne) {
  struct Case {
    std::string_view name;
    // Applied only to the record under test, after the journal is open and, where needed, its
    // first segment is full.
    platform::FaultRule rule;
    std::string_view error;
    bool rotate;  // the failing record needs a rotation
  };
  const Case cases[] = {
      {"write",
       {.op = platform::FsOp::write, .errno_value = 28, .text = {}},
       "No space left on device (os error 28)",
       false},
      {"write that stops half-way",
       {.op = platform::FsOp::write, .text = {}, .short_write = true},
       "failed to write whole buffer",
       false},
      {"flush", {.op = platform::FsOp::sync, .errno_value = 5, .text = {}}, "Input/output error (os error 5)", false},
      {"rename during rotation",
       {.op = platform::FsOp::rename, .errno_value = 16, .text = {}},
       "Device or resource busy (os error 16)",
       true},
      {"creation after rotation",
       {.op = platform::FsOp::open, .path_glob = "*runtime-journal-00.jsonl", .errno_value = 13, .text = {}},
       "Permission denied (os error 13)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const fs::path folder = dir / "diagnostics";
    const Event event = events::ShutdownStarted{};
    // Installed first: an open file keeps the file system that opened it.
    murmia::testing::FaultFsScope faults;
    // The one-line limit forces a rotation at the second record. With 4096 bytes there is room
    // left, so the fault hits the plain write or flush and no rename comes into it.
    auto journal = testing::open_test_journal(folder, testing::run_a, c.rotate ? line_length(event) : 4096);
    if (c.rotate) {
      ASSERT_TRUE(journal->write_locked(event));
    }
    // The setup above must succeed, so the fault is added only now and strikes the next record.
    faults->clear();
    faults->add_rule(c.rule);

    auto failed = journal->write_locked(event);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    // The fault is taken away before the next write, so that refusal comes from the journal's own
    // state and not from a file operation failing again.
    faults->clear();
    EXPECT_EQ(journal->write_locked(event).error().message, "journal disabled");
    EXPECT_TRUE(faults->log().empty()) << "a disabled journal touches no file";
  }
}

TEST(JournalLock, TryAppendNeverWaitsForAHeldLock) {
  TempDir dir;
  ClockScope<HookClock> clock;
  auto journal = testing::open_test_journal(dir / "diagnostics");

  // Held by another thread.
  std::promise<void> entered, release;
  // Runs on the holder thread in the middle of write_locked, with the journal's lock held: it
  // reports that it got there and then keeps the lock until the test lets go.
  clock->on_system_now = [&] {
    entered.set_value();
    release.get_future().wait();
  };
  std::thread holder([&] { EXPECT_TRUE(journal->write_locked(events::Ready{})); });
  // Without this wait the try_write below could come first and find the lock free.
  entered.get_future().wait();
  auto busy = journal->try_write(events::Panic{});
  // Release and join come before the assertion: join would hang on a holder that is still waiting,
  // and a fatal assertion returns from the test, where destroying a joinable std::thread ends the
  // process.
  release.set_value();
  holder.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "journal busy");

  // Held by this very thread, inside the writer.
  JournalResult inner;
  // The write is nested in the one below and on the same thread, so waiting for the lock here
  // could never end; it has to come back with "journal busy".
  clock->on_system_now = [&] { inner = journal->try_write(events::Panic{}); };
  EXPECT_TRUE(journal->write_locked(events::Ready{}));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "journal busy");

  // Free again: it writes.
  EXPECT_TRUE(journal->try_write(events::ExitDeferred{}));
  // The holder's record, the outer write and the last one; neither refused panic record left a
  // line.
  EXPECT_EQ(testing::lines_of(seg(dir / "diagnostics", 0)).size(), 3u);
}

TEST(JournalLock, APanicInsideTheWriterPoisonsTheLockForTryAppendOnly) {
  TempDir dir;
  ClockScope<HookClock> clock;
  auto journal = testing::open_test_journal(dir / "diagnostics");
  // The panic unwinds out of write_locked while the lock is held, which is what marks the lock as
  // poisoned.
  clock->on_system_now = [] { platform::panic("clock broke"); };
  EXPECT_THROW((void)journal->write_locked(events::Ready{}), platform::PanicUnwind);
  EXPECT_TRUE(journal->is_poisoned());

  // The waiting write carries on in spite of the poison, and the clock works again because its
  // hook is used up. try_write reports a poisoned lock just as it reports a held one.
  EXPECT_TRUE(journal->write_locked(events::SetupCompleted{}));
  auto refused = journal->try_write(events::SetupStarted{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "journal busy");
  const auto lines = testing::lines_of(seg(dir / "diagnostics", 0));
  // The first record left nothing behind, not even part of a line, because the clock broke before
  // anything was written.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("setup_completed"), std::string::npos);
}

TEST(JournalLock, WithoutAnInstalledJournalEventsAreDiscarded) {
  // The rest depends on this: a journal left installed by another test in the same process would
  // take the events.
  ASSERT_EQ(installed_journal(), nullptr);
  journal_record(events::SetupStarted{});
  EXPECT_FALSE(journal_try_append(events::Panic{}));
}

}  // namespace
}  // namespace murmia::journal
