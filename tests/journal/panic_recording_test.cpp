// Panic records: the fields cut from the panic location, and panics on real threads of a helper program.
#include <gtest/gtest.h>

#include <functional>

#include "journal/journal_reader.h"
#include "journal/panic_recording.h"
#include "journal/runtime_journal.h"
#include "journal_test_support.h"
#include "platform/thread.h"
#include "support/temp_dir.h"

namespace murmia::journal {
namespace {

namespace fs = std::filesystem;

TEST(PanicRecord, SourceFileIsTheLastComponentCutTo128Characters) {
  const std::string zhe = "\xd0\xb6";  // two bytes, one character
  // 200 characters take 400 bytes here and the expected 128 take 256. A cut at 128 bytes would
  // keep 64 characters and fail the case.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += zhe;
  std::string first_128;
  for (int i = 0; i < 128; ++i) first_128 += zhe;
  struct Case {
    std::string_view name;
    std::string file;
    std::string source_file;
  };
  // Either separator ends a folder name, whichever comes last: "a\b/c" gives "c" and
  // "src/dir\file.cpp" gives "file.cpp". A path that ends in a separator gives an empty name.
  const Case cases[] = {
      {"both separators", "a\\b/c", "c"},
      {"backslash last", "src/dir\\file.cpp", "file.cpp"},
      {"no separator", "main.cpp", "main.cpp"},
      {"trailing separator", "src/", ""},
      {"200 characters cut by code points", "/x/" + long_name, first_128},
      {"exactly 128 ASCII characters", std::string(128, 'a'), std::string(128, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const events::Panic p = panic_event_for(platform::PanicInfo{"message", c.file, 41, 9});
    // source_file is optional, and this comparison holds when a value is present. The trailing
    // separator case therefore expects an empty string, not a missing one.
    EXPECT_EQ(p.source_file, c.source_file);
    // Line and column use different numbers, so swapping them would be noticed.
    EXPECT_EQ(p.line, 41u);
    EXPECT_EQ(p.column, 9u);
  }
}

TEST(PanicRecord, ThreadIdentityComesFromThePanickingThread) {
  // The panic information carries no thread, so the identity is taken from the thread that makes
  // this call.
  const events::Panic here = panic_event_for(platform::PanicInfo{});
  EXPECT_EQ(here.thread_id, platform::current_thread_id());

  // The event has to be built inside the worker. Built after the join, it would describe the
  // test's own thread.
  auto worker = platform::spawn(platform::ThreadOptions{.name = "native-hud"},
                                [] { return panic_event_for(platform::PanicInfo{}); });
  ASSERT_TRUE(worker);
  auto there = worker->join();
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->thread_named);
  EXPECT_NE(there->thread_id, here.thread_id);
  const std::string& id = there->thread_id;
  // Has to hold before the slicing below: the prefix takes 9 characters and the closing
  // parenthesis one, so more than 10 leaves at least one digit.
  ASSERT_GT(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 9), "ThreadId(");
  EXPECT_EQ(id.back(), ')');
  // For "ThreadId(12)", 12 characters long, this takes 2 characters from index 9, which is "12".
  // The next check rules out zero and leading zeros.
  EXPECT_EQ(id.substr(9, id.size() - 10).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(id[9], '0');
}

// The panic records a helper run left, parsed.
std::vector<events::Panic> panics_in(const fs::path& data_dir) {
  // Reads segment 00 alone, where a helper run in a fresh folder starts its records. Other events
  // and refused lines are passed over.
  std::vector<events::Panic> out;
  for (const auto& line : testing::lines_of(journal_segment_path(data_dir / "diagnostics", 0))) {
    auto r = read_journal_line(line);
    if (r && std::holds_alternative<events::Panic>(r->event)) out.push_back(std::get<events::Panic>(r->event));
  }
  return out;
}

// Each mode of the helper on real threads: how the run ends, what standard error says (the previous panic handling
// still runs), and the panic records it leaves.
TEST(PanicRecordEndToEnd, PanicsOnRealThreadsAreRecordedAndStillReported) {
  using Panics = std::vector<events::Panic>;
  struct Case {
    std::string_view name;
    std::string_view mode;
    bool journal_blocked = false;  // a folder stands where segment 05 goes, so no journal can open
    int exit_status = 0;
    // Each text may stand anywhere in standard error; their order is not checked.
    std::vector<std::string_view> stderr_has;
    std::string_view stderr_starts;  // "" for no check
    std::size_t panic_count = 0;     // with a journal
    std::function<void(const Panics&)> check_panics;
  };
  const Case cases[] = {
      {.name = "a panic on the main thread is recorded as named and still reported",
       .mode = "panic-main",
       .exit_status = 101,
       .stderr_has = {"thread 'main' panicked at ", "helper main panic"},
       .panic_count = 1,
       .check_panics =
           [](const Panics& panics) {
             EXPECT_EQ(panics[0].source_file, "journal_run_helper.cpp");
             // A missing line or column becomes 0 through value_or and fails here as well.
             EXPECT_GT(panics[0].line.value_or(0), 0u);
             EXPECT_GT(panics[0].column.value_or(0), 0u);
             EXPECT_TRUE(panics[0].thread_named);
           }},
      {.name = "panics on unnamed workers are recorded as unnamed with their own ids",
       .mode = "panic-unnamed",
       .exit_status = 0,
       .stderr_has = {"thread '<unnamed>' panicked at "},
       .panic_count = 2,
       .check_panics =
           [](const Panics& panics) {
             EXPECT_FALSE(panics[0].thread_named);
             EXPECT_FALSE(panics[1].thread_named);
             // The helper joins one worker before it starts the other, so the two never overlap.
             // The ids must differ even though the earlier thread has already ended.
             EXPECT_NE(panics[0].thread_id, panics[1].thread_id);
           }},
      {.name = "a panic on a named thread is recorded as named",
       .mode = "panic-named",
       .exit_status = 0,
       .stderr_has = {"thread 'native-hud' panicked at "},
       .panic_count = 1,
       .check_panics = [](const Panics& panics) { EXPECT_TRUE(panics[0].thread_named); }},
      {.name = "a panic inside the previous hook only runs the previous hook",
       .mode = "panic-in-hook",
       .exit_status = 101,
       .stderr_has = {"previous hook call 1: helper main panic",
                      "previous hook call 2: panic inside the previous hook"},
       .panic_count = 1},
      {.name = "without a journal the previous handling runs alone",
       .mode = "panic-main",
       .journal_blocked = true,
       .exit_status = 101,
       .stderr_starts = "Murmia runtime diagnostics unavailable\nthread 'main' panicked at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The body is a lambda called on the spot, so a failed ASSERT or the early return leaves this
    // case and the loop goes on with the next one.
    [&] {
      murmia::testing::TempDir dir;
      if (c.journal_blocked) fs::create_directories(journal_segment_path(dir / "diagnostics", 5));
      auto run = testing::run_helper(dir.path(), c.mode);
      EXPECT_EQ(run.exit_status, c.exit_status);
      for (const auto text : c.stderr_has) {
        EXPECT_NE(run.stderr_text.find(text), std::string::npos) << run.stderr_text;
      }
      if (!c.stderr_starts.empty()) {
        // rfind with position 0 tries the start of the text alone. The line about diagnostics has
        // to come first because the opening prints it before the panic.
        EXPECT_EQ(run.stderr_text.rfind(c.stderr_starts, 0), 0u) << run.stderr_text;
      }
      if (c.journal_blocked) {
        // No segment 00 means there are no records to read, so the case ends before the checks
        // that need a journal.
        EXPECT_FALSE(fs::exists(journal_segment_path(dir / "diagnostics", 0)));
        return;
      }
      const auto panics = panics_in(dir.path());
      // In panic-in-hook two panics happen but one record is expected: the panic raised inside the
      // earlier hook reaches that hook again, as call 2, and is not recorded. The count also has
      // to be right before check_panics uses its indexes.
      ASSERT_EQ(panics.size(), c.panic_count);
      // Some cases give no check, and calling an empty std::function would throw.
      if (c.check_panics) c.check_panics(panics);
    }();
  }
}

}  // namespace
}  // namespace murmia::journal
