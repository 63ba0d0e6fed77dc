#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os.h"
#include "support/temp_dir.h"

namespace {

// The program as a user starts it: it comes up, prints the main window's address, and ends cleanly when asked.
TEST(ProgramRun, StartsPrintsTheMainWindowAndEndsCleanlyOnSigterm) {
  // The test programs live in build/tests, the program in build.
  const std::string program = (murmia::platform::current_exe().parent_path().parent_path() / "murmia").string();
  // Its own data and runtime folders: one program runs per user, and another run on this machine (a developer's,
  // or another test's) must not take this start over.
  murmia::testing::TempDir dir{"murmia-program-run"};
  std::filesystem::create_directories(dir.path() / "appdata");
  std::filesystem::create_directories(dir.path() / "runtime");
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::string appdata = "APPDATA=" + (dir.path() / "appdata").string();
  std::string runtime = "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string();
  std::string home = "HOME=" + dir.path().string();
  std::string state = "XDG_STATE_HOME=" + (dir.path() / "state").string();
  std::string path = "PATH=/usr/bin:/bin";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    char* env[] = {appdata.data(), runtime.data(), home.data(), state.data(), path.data(), nullptr};
    ::execle(program.c_str(), "murmia", "--autostart", static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* stream = ::fdopen(out[0], "r");
  ASSERT_NE(stream, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_EQ(std::string(line).rfind("Murmia main window: http://127.0.0.1:", 0), 0u) << line;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::fclose(stream);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
