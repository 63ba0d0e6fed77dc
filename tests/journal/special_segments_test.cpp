// Segments that are no regular files in the forms a Linux file system gives them: symbolic links and FIFOs. The
// scan for the previous run, the writer's rotation and the opening refuse each of them as they refuse a folder
// (whose cases, in reader_test.cpp, writer_test.cpp and opening_test.cpp, run on every system).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "journal/journal_reader.h"
#include "journal/run_journal.h"
#include "journal/runtime_journal.h"
#include "journal_test_support.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace murmia::journal {
namespace {

namespace fs = std::filesystem;

struct SpecialSegment {
  std::string_view name;
  std::function<void(const fs::path& segment)> plant;
};

// Nobody ever writes into the FIFO: a reader that opened it in blocking mode would hang.
const SpecialSegment special_segments[] = {
    {"symbolic link to segment 00",
     [](const fs::path& p) { fs::create_symlink(p.parent_path() / "runtime-journal-00.jsonl", p); }},
    {"symbolic link to a file",
     [](const fs::path& p) {
       murmia::testing::write_file(p.parent_path() / "target", "t");
       fs::create_symlink(p.parent_path() / "target", p);
     }},
    {"dangling symbolic link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "missing", p); }},
    {"symbolic link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
};

fs::path special_segment_path(const fs::path& folder, int i) {
  return journal_segment_path(folder, static_cast<std::size_t>(i));
}

// Every entry of the folder with its content, or its kind for the others.
std::map<std::string, std::string> entries_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto st = fs::symlink_status(e.path());
    out[e.path().filename().string()] = fs::is_regular_file(st) ? murmia::testing::read_file(e.path())
                                        : fs::is_symlink(st)   ? "<link>"
                                                               : "<other>";
  }
  return out;
}

TEST(JournalSpecialSegments, ThePreviousRunScanEndsWithNothing) {
  for (const auto& special : special_segments) {
    SCOPED_TRACE(std::string(special.name));
    murmia::testing::TempDir dir;
    const fs::path folder = dir / "diagnostics";
    fs::create_directories(folder);
    murmia::testing::write_file(special_segment_path(folder, 0),
                                testing::record_line(testing::run_a, R"({"name":"process_start"})") + "\n" +
                                    testing::record_line(testing::run_a,
                                                         R"({"name":"exit_complete","source":"event_loop_exit"})") +
                                    "\n");
    special.plant(special_segment_path(folder, 3));
    // Segment 00 already gave a candidate; the trouble at 03 still discards it.
    murmia::testing::write_file(special_segment_path(folder, 1),
                                testing::record_line(testing::run_a, R"({"name":"ready"})") + "\n");
    EXPECT_FALSE(read_previous_run(folder).has_value());
  }
}

TEST(JournalSpecialSegments, TheRotationSwitchesTheJournalOffBeforeAnyChange) {
  const Event event = events::SetupStarted{};
  const std::size_t line = format_journal_line(testing::uuid(testing::run_a), platform::SystemTime{},
                                               platform::process_id(), event)
                               .size();
  for (const auto& special : special_segments) {
    SCOPED_TRACE(std::string(special.name));
    murmia::testing::TempDir dir;
    const fs::path folder = dir / "diagnostics";
    auto journal = testing::open_test_journal(folder, testing::run_a, line);
    ASSERT_TRUE(journal->write_locked(event));
    special.plant(special_segment_path(folder, 5));

    auto failed = journal->write_locked(event);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "journal segment is not a regular file");
    EXPECT_EQ(murmia::testing::read_file(special_segment_path(folder, 0)).size(), line);
    EXPECT_FALSE(fs::exists(special_segment_path(folder, 1)));

    const auto before = entries_of(folder);
    EXPECT_EQ(journal->write_locked(event).error().message, "journal disabled");
    EXPECT_EQ(entries_of(folder), before);
  }
}

TEST(JournalSpecialSegments, TheOpeningLeavesTheRunWithoutAJournal) {
  for (const auto& special : special_segments) {
    SCOPED_TRACE(std::string(special.name));
    murmia::testing::TempDir dir;
    const fs::path data_dir = dir / "Murmia";
    fs::create_directories(data_dir / "diagnostics");
    special.plant(special_segment_path(data_dir / "diagnostics", 0));
    const auto before = entries_of(data_dir / "diagnostics");
    auto journal = prepare_run_journal(data_dir);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().message, "journal segment is not a regular file");
    EXPECT_EQ(entries_of(data_dir / "diagnostics"), before);
  }
}

}  // namespace
}  // namespace murmia::journal
