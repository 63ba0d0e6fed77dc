// The data folder's POSIX modes after a start, whatever the process's umask lets through. On Windows the folder's
// rights are its access list, which these modes do not show.
#include <sys/stat.h>

#include "context_build_fixture.h"

namespace murmia::startup {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

// The start-up fixture as a suite of its own: a test program may hold this case in another unity batch than the
// others.
class DataFolderModes : public ContextBuildTest {};

// Everything the program keeps about the user is the user's alone, whatever the process's umask lets through: the
// data folder and its folders 0700, the database (with its journal files), settings, recordings, the run journal
// and the logs 0600.
TEST_F(DataFolderModes, TheDataFolderAndItsFilesAreTheUsersAlone) {
  const mode_t old_umask = ::umask(022);
  struct Restore {
    mode_t mask;
    ~Restore() {
      ::umask(mask);
      shell::detail::reset_logging_for_tests();
    }
  } restore{old_umask};
  case_name = "modes";
  auto ctx = build();
  ASSERT_TRUE(ctx);
  auto s = ctx->settings().get();
  write_settings(s);
  const std::vector<float> samples{0.1f, 0.2f};
  ASSERT_TRUE(audio::write_wav_file(audio() / (std::string(id_a) + ".processed.wav"), 48000, samples));
  seed(row_of(id_a, RecordingStatus::completed));  // the database and its journal files are written
  auto journal = journal::prepare_run_journal(data());
  ASSERT_TRUE(journal.has_value());
  shell::init_logging(data(), false);
  log::warn("murmia_lib::app", "a line for the day's file", {});

  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  std::size_t files = 0;
  EXPECT_EQ(mode_of(data()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    SCOPED_TRACE(entry.path().string());
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u);
    } else {
      EXPECT_EQ(mode_of(entry.path()), 0600u);
      ++files;
    }
  }
  for (const fs::path& expected :
       {data() / "history.sqlite", data() / "settings.json", audio() / (std::string(id_a) + ".processed.wav")}) {
    EXPECT_TRUE(fs::exists(expected)) << expected;
  }
  EXPECT_FALSE(fs::is_empty(data() / "logs"));
  EXPECT_GE(files, 6u);
}

}  // namespace
}  // namespace murmia::startup
