// Opening a run's journal: in this process up to installation, and end to end in a helper program run twice.
#include <gtest/gtest.h>

#include "journal/journal_reader.h"
#include "journal/run_journal.h"
#include "journal_test_support.h"
#include "platform/panic.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/os_probe.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::journal {
namespace {

using murmia::testing::FaultFsScope;
using murmia::testing::TempDir;
namespace fs = std::filesystem;

// Takes the data folder, not the diagnostics folder inside it, so tests can pass the same path
// here and to the opening.
fs::path data_dir_segment(const fs::path& data_dir, int i) {
  return journal_segment_path(data_dir / "diagnostics", static_cast<std::size_t>(i));
}

// The events of a segment as "<run id> <event json>", refused lines as "refused".
std::vector<std::string> records_of(const fs::path& file) {
  std::vector<std::string> out;
  // The result keeps one entry per line, in file order. A refused line therefore shows up in a
  // comparison instead of vanishing.
  for (const auto& line : testing::lines_of(file)) {
    auto r = read_journal_line(line);
    out.push_back(r ? r->run_id.to_string() + " " + event_json(r->event) : "refused");
  }
  return out;
}

// Compared as text with what event_json writes, so the order of the members here (name, run_id,
// status) has to match it.
std::string observed(std::string_view run, std::string_view status) {
  return R"({"name":"previous_run_observed","run_id":")" + std::string(run) + R"(","status":")" + std::string(status) +
         R"("})";
}

TEST(JournalOpening, AFirstRunCreatesTheFolderAndStartsWithProcessStartAlone) {
  TempDir dir;
  // None of these three folders exists yet, so the opening has to create the whole chain and the
  // diagnostics folder below it.
  const fs::path data_dir = dir / "no" / "such" / "Murmia";
  auto journal = prepare_run_journal(data_dir);
  ASSERT_TRUE(journal) << journal.error().message;
  const std::string id = (*journal)->run_id().to_string();
  // In the 8-4-4-4-12 text form the third group starts at index 8+1+4+1 = 14 and the fourth at
  // 14+4+1 = 19. Those two digits carry the version and the variant.
  EXPECT_EQ(id[14], '4') << "version 4";
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << "variant bits 10";
  // The comparison covers the whole file, so a previous_run_observed record, which would have no
  // run to name here, fails it too.
  EXPECT_EQ(records_of(data_dir_segment(data_dir, 0)), std::vector<std::string>{id + R"( {"name":"process_start"})"});
  EXPECT_FALSE(fs::exists(data_dir_segment(data_dir, 1)));
}

TEST(JournalOpening, TheNextRunRecordsWhatThePreviousOneLeft) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "not finished");
    TempDir dir;
    auto first = prepare_run_journal(dir.path());
    ASSERT_TRUE(first);
    const std::string first_id = (*first)->run_id().to_string();
    if (finished) {
      // This record is the one difference between the two rounds, and it alone turns the expected
      // status from no_completion_record into completion_recorded.
      ASSERT_TRUE((*first)->write_locked(events::ExitComplete{ExitCompleteSource::event_loop_exit}));
    }
    // Destroys the journal held in the result, so the first run is over before the second opens
    // the same folder. Its id was copied as text above because the journal cannot be asked after
    // this.
    first->reset();

    auto second = prepare_run_journal(dir.path());
    ASSERT_TRUE(second);
    const std::string second_id = (*second)->run_id().to_string();
    EXPECT_NE(second_id, first_id);
    const std::vector<std::string> expected = {
        second_id + R"( {"name":"process_start"})",
        second_id + " " + observed(first_id, finished ? "completion_recorded" : "no_completion_record")};
    // The new run's process_start comes before what it says about the old run, and both are in the
    // new segment 00.
    EXPECT_EQ(records_of(data_dir_segment(dir.path(), 0)), expected);
    // The old segment has moved from 00 to 01. Its first record is enough to identify it, since
    // the number of records differs between the rounds.
    EXPECT_EQ(records_of(data_dir_segment(dir.path(), 1)).front(), first_id + R"( {"name":"process_start"})");
  }
}

TEST(JournalOpening, FailuresLeaveTheRunWithoutAJournal) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& data_dir, platform::FaultFs&)> arrange;
    std::string_view error;
  };
  const Case cases[] = {
      {"directory at segment 05", [](const fs::path& d, platform::FaultFs&) { fs::create_directories(data_dir_segment(d, 5)); },
       "journal segment is not a regular file"},
      {"diagnostics folder cannot be created",
       [](const fs::path& d, platform::FaultFs&) {
         // The data folder is made but a plain file takes the place of the diagnostics folder, so
         // the error comes from the real file system and needs no fault rule.
         fs::create_directories(d);
         murmia::testing::write_file(d / "diagnostics", "a file");
       },
       "Not a directory (os error 20)"},
      {"segment 07 cannot be deleted",
       [](const fs::path& d, platform::FaultFs& f) {
         // The file at 07 gives the opening something to delete, and the rule then makes that
         // removal fail.
         fs::create_directories(d / "diagnostics");
         murmia::testing::write_file(data_dir_segment(d, 7), "old\n");
         f.add_rule({.op = platform::FsOp::remove_file, .errno_value = 16, .text = {}});
       },
       "Device or resource busy (os error 16)"},
      {"a segment cannot be moved",
       [](const fs::path& d, platform::FaultFs& f) {
         // An existing segment 00 has to make way for the new one, which is the move that the rule
         // refuses.
         fs::create_directories(d / "diagnostics");
         murmia::testing::write_file(data_dir_segment(d, 0), "old\n");
         f.add_rule({.op = platform::FsOp::rename, .errno_value = 13, .text = {}});
       },
       "Permission denied (os error 13)"},
      {"segment 00 cannot be created",
       [](const fs::path&, platform::FaultFs& f) {
         // The glob ties the fault to the name of segment 00, so opening other files still works.
         // The folder is left to the opening to create.
         f.add_rule(
             {.op = platform::FsOp::open, .path_glob = "*runtime-journal-00.jsonl", .errno_value = 28, .text = {}});
       },
       "No space left on device (os error 28)"},
      {"process_start cannot be written",
       [](const fs::path&, platform::FaultFs& f) {
         // The folder starts empty, so the first record written is process_start and the fault
         // hits that one.
         f.add_rule({.op = platform::FsOp::write, .errno_value = 5, .text = {}});
       },
       "Input/output error (os error 5)"},
      {"previous_run_observed cannot be written",
       [](const fs::path& d, platform::FaultFs& f) {
         // A readable line of run_b gives the opening a previous run to report. With nth = 2 the
         // first sync passes, so the failure falls on the second record and not on process_start.
         fs::create_directories(d / "diagnostics");
         murmia::testing::write_file(data_dir_segment(d, 0), testing::record_line(testing::run_b, R"({"name":"ready"})") + "\n");
         f.add_rule({.op = platform::FsOp::sync, .nth = 2, .errno_value = 5, .text = {}});
       },
       "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const fs::path data_dir = dir / "Murmia";
    // A new scope and a new folder for each case keep one case's rules and files out of the next.
    // Within `arrange` the files are written before the rule is added, so the preparation itself
    // cannot meet the fault.
    FaultFsScope faults;
    c.arrange(data_dir, *faults);
    auto journal = prepare_run_journal(data_dir);
    // Must stop the test here if the opening succeeded, since there would be no error to read
    // below.
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().message, c.error);
  }
}

TEST(JournalOpening, ASegmentLeftByAFailedOpeningIsReadAndMovedUpNextTime) {
  TempDir dir;
  {
    // The scope ends with this block, so the second opening further down runs without the short
    // write.
    FaultFsScope faults;
    faults->add_rule({.op = platform::FsOp::write, .text = {}, .short_write = true});
    ASSERT_FALSE(prepare_run_journal(dir.path()));
  }
  // These checks guard the premise: with an empty file or a complete line, the rest would pass
  // without having tried a torn one.
  const std::string torn = murmia::testing::read_file(data_dir_segment(dir.path(), 0));
  ASSERT_FALSE(torn.empty());
  ASSERT_EQ(torn.find('\n'), std::string::npos) << "an incomplete line";

  auto journal = prepare_run_journal(dir.path());
  ASSERT_TRUE(journal);
  // The torn bytes are moved as they are, neither repaired nor dropped.
  EXPECT_EQ(murmia::testing::read_file(data_dir_segment(dir.path(), 1)), torn);
  EXPECT_EQ(records_of(data_dir_segment(dir.path(), 0)).size(), 1u) << "a torn line names no previous run";
}

TEST(JournalOpening, AFailingRandomSourceIsFatal) {
  TempDir dir;
  platform::probes::fail_random(5);
  // Unlike the file failures above, which come back as an error value, a run id that cannot be
  // drawn panics. The panic arrives here as an exception, so its message can be checked without a
  // helper program.
  try {
    (void)prepare_run_journal(dir.path());
    FAIL() << "expected a panic";
  } catch (const platform::PanicUnwind& unwind) {
    EXPECT_EQ(unwind.info->message,
              "cannot draw the run id from the system random source: Input/output error (os error 5)");
  }
}

// ---- the real opening, in a helper program

std::vector<std::string> events_of(const fs::path& file) {
  std::vector<std::string> out;
  // An entry is a 36-character id, a space and the JSON, so the event starts at 37. "refused" is
  // shorter than that, and substr would throw on it.
  for (const auto& r : records_of(file)) out.push_back(r == "refused" ? r : r.substr(37));
  return out;
}

// Needs a file with at least one line. A refused first line gives "refused", which matches no run
// id.
std::string run_id_of(const fs::path& file) { return records_of(file).front().substr(0, 36); }

TEST(JournalOpeningEndToEnd, ASecondRunTellsHowTheFirstEnded) {
  TempDir dir;
  const fs::path data_dir = dir / "Murmia";
  const std::string process_start = R"({"name":"process_start"})";
  const std::string setup_started = R"({"name":"setup_started"})";
  const std::string exit_complete = R"({"name":"exit_complete","source":"event_loop_exit"})";

  auto first = testing::run_helper(data_dir, "exit");
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  EXPECT_EQ(first.stderr_text, "");
  EXPECT_EQ(events_of(data_dir_segment(data_dir, 0)), (std::vector<std::string>{process_start, setup_started, exit_complete}));
  // Read now, because the next run moves this segment on to 01 and puts its own at 00.
  const std::string first_id = run_id_of(data_dir_segment(data_dir, 0));

  // The helper records setup_started before it prints "ready" and then sleeps, so the killed run
  // leaves that record but no exit_complete.
  auto second = testing::run_helper_and_kill(data_dir);
  EXPECT_TRUE(second.forced);
  EXPECT_EQ(events_of(data_dir_segment(data_dir, 0)),
            (std::vector<std::string>{process_start, observed(first_id, "completion_recorded"), setup_started}));
  const std::string killed_id = run_id_of(data_dir_segment(data_dir, 0));

  auto third = testing::run_helper(data_dir, "exit");
  ASSERT_EQ(third.exit_status, 0);
  EXPECT_EQ(events_of(data_dir_segment(data_dir, 0)),
            (std::vector<std::string>{process_start, observed(killed_id, "no_completion_record"), setup_started,
                                      exit_complete}));
  // Two openings have followed the first run and one has followed the killed run, so they now
  // stand at 02 and 01.
  EXPECT_EQ(run_id_of(data_dir_segment(data_dir, 1)), killed_id);
  EXPECT_EQ(run_id_of(data_dir_segment(data_dir, 2)), first_id);
}

TEST(JournalOpeningEndToEnd, ASecondOpeningInOneProcessChangesNothing) {
  TempDir dir;
  auto run = testing::run_helper(dir.path(), "open-twice");
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stderr_text, "");
  // A second opening that took effect would add another process_start or move this segment to 01;
  // neither may happen.
  EXPECT_EQ(events_of(data_dir_segment(dir.path(), 0)),
            (std::vector<std::string>{R"({"name":"process_start"})", R"({"name":"setup_started"})",
                                      R"({"name":"exit_complete","source":"event_loop_exit"})"}));
  EXPECT_FALSE(fs::exists(data_dir_segment(dir.path(), 1)));
}

TEST(JournalOpeningEndToEnd, WithoutAJournalOneLineGoesToStandardErrorAndTheRunGoesOn) {
  TempDir dir;
  // The folder at 05 makes the opening fail, and the file at 00 shows that it failed before moving
  // a segment.
  fs::create_directories(data_dir_segment(dir.path(), 5));
  murmia::testing::write_file(data_dir_segment(dir.path(), 0), "kept\n");
  auto run = testing::run_helper(dir.path(), "open-twice");
  ASSERT_EQ(run.exit_status, 0);
  // The helper opens twice in this mode, yet the exact comparison allows the message once. Exit
  // status 0 also shows that recording without a journal does not end the run.
  EXPECT_EQ(run.stderr_text, "Murmia runtime diagnostics unavailable\n");
  EXPECT_EQ(murmia::testing::read_file(data_dir_segment(dir.path(), 0)), "kept\n");
}

}  // namespace
}  // namespace murmia::journal
