// Panic records: the fields cut from the panic location, and panics on real threads of a helper program.
#include <gtest/gtest.h>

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
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += zhe;
  std::string first_128;
  for (int i = 0; i < 128; ++i) first_128 += zhe;
  struct Case {
    std::string_view name;
    std::string file;
    std::string source_file;
  };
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
    EXPECT_EQ(p.source_file, c.source_file);
    EXPECT_EQ(p.line, 41u);
    EXPECT_EQ(p.column, 9u);
  }
}

TEST(PanicRecord, ThreadIdentityComesFromThePanickingThread) {
  const events::Panic here = panic_event_for(platform::PanicInfo{});
  EXPECT_EQ(here.thread_id, platform::current_thread_id());

  auto worker = platform::spawn(platform::ThreadOptions{.name = "native-hud"},
                                [] { return panic_event_for(platform::PanicInfo{}); });
  ASSERT_TRUE(worker);
  auto there = worker->join();
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->thread_named);
  EXPECT_NE(there->thread_id, here.thread_id);
  const std::string& id = there->thread_id;
  ASSERT_GT(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 9), "ThreadId(");
  EXPECT_EQ(id.back(), ')');
  EXPECT_EQ(id.substr(9, id.size() - 10).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(id[9], '0');
}

// The panic records a helper run left, parsed.
std::vector<events::Panic> panics_in(const fs::path& data_dir) {
  std::vector<events::Panic> out;
  for (const auto& line : testing::lines_of(journal_segment_path(data_dir / "diagnostics", 0))) {
    auto r = read_journal_line(line);
    if (r && std::holds_alternative<events::Panic>(r->event)) out.push_back(std::get<events::Panic>(r->event));
  }
  return out;
}

TEST(PanicRecordEndToEnd, APanicOnTheMainThreadIsRecordedAsNamedAndStillReported) {
  murmia::testing::TempDir dir;
  auto run = testing::run_helper(dir.path(), "panic-main");
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_NE(run.stderr_text.find("thread 'main' panicked at "), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("helper main panic"), std::string::npos);
  const auto panics = panics_in(dir.path());
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].source_file, "journal_run_helper.cpp");
  EXPECT_GT(panics[0].line.value_or(0), 0u);
  EXPECT_GT(panics[0].column.value_or(0), 0u);
  EXPECT_TRUE(panics[0].thread_named);
}

TEST(PanicRecordEndToEnd, PanicsOnUnnamedWorkersAreRecordedAsUnnamedWithTheirOwnIds) {
  murmia::testing::TempDir dir;
  auto run = testing::run_helper(dir.path(), "panic-unnamed");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.stderr_text.find("thread '<unnamed>' panicked at "), std::string::npos) << run.stderr_text;
  const auto panics = panics_in(dir.path());
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_FALSE(panics[0].thread_named);
  EXPECT_FALSE(panics[1].thread_named);
  EXPECT_NE(panics[0].thread_id, panics[1].thread_id);
}

TEST(PanicRecordEndToEnd, APanicOnANamedThreadIsRecordedAsNamed) {
  murmia::testing::TempDir dir;
  auto run = testing::run_helper(dir.path(), "panic-named");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.stderr_text.find("thread 'native-hud' panicked at "), std::string::npos) << run.stderr_text;
  const auto panics = panics_in(dir.path());
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_TRUE(panics[0].thread_named);
}

TEST(PanicRecordEndToEnd, APanicInsideThePreviousHookOnlyRunsThePreviousHook) {
  murmia::testing::TempDir dir;
  auto run = testing::run_helper(dir.path(), "panic-in-hook");
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_NE(run.stderr_text.find("previous hook call 1: helper main panic"), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("previous hook call 2: panic inside the previous hook"), std::string::npos);
  EXPECT_EQ(panics_in(dir.path()).size(), 1u);
}

TEST(PanicRecordEndToEnd, WithoutAJournalThePreviousHandlingRunsAlone) {
  murmia::testing::TempDir dir;
  fs::create_directories(journal_segment_path(dir / "diagnostics", 5));
  auto run = testing::run_helper(dir.path(), "panic-main");
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_EQ(run.stderr_text.rfind("Murmia runtime diagnostics unavailable\nthread 'main' panicked at ", 0), 0u)
      << run.stderr_text;
  EXPECT_FALSE(fs::exists(journal_segment_path(dir / "diagnostics", 0)));
}

}  // namespace
}  // namespace murmia::journal
