// The shell at rest and its logging. The program is started as the user would start it (its own data and runtime
// folders, no page connected) and its resident set is read once set-up has finished and it has settled; then the
// cost of a DEBUG event the filter drops and of an INFO event written to the day's file. Aim: idle RSS under 40 MB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/logging/logging.h"
#include "platform/log.h"
#include "platform/os.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return mkdtemp(pattern.data());
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// VmRSS of the process in MiB; negative when it cannot be read.
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void BM_IdleRss(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = temp_folder("murmia-shell-bench");
    fs::create_directories(dir / "appdata");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::string program = (murmia::platform::current_exe().parent_path().parent_path() / "murmia").string();
    const fs::path out = dir / "out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      std::vector<std::string> env{"APPDATA=" + (dir / "appdata").string(),
                                   "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "HOME=" + dir.string(),
                                   "XDG_STATE_HOME=" + (dir / "state").string(), "PATH=/usr/bin:/bin"};
      std::vector<char*> cenv;
      for (auto& e : env) cenv.push_back(e.data());
      cenv.push_back(nullptr);
      std::string arg0 = program, arg1 = "--autostart";
      char* argv[] = {arg0.data(), arg1.data(), nullptr};
      ::execve(program.c_str(), argv, cenv.data());
      ::_exit(127);
    }
    double rss = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_all(out).find("Murmia main window: ") != std::string::npos) {
        // Set-up is done; give the start-up's own tasks a moment to end before reading.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rss = rss_mb(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (rss < 0) {
      state.SkipWithError("the program did not finish set-up");
      return;
    }
    state.counters["idle_rss_mb"] = rss;
  }
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Logging {
  fs::path dir = temp_folder("murmia-shell-bench-log");
  Logging() { murmia::shell::init_logging(dir, false); }
  ~Logging() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};
Logging& logging() {
  static Logging instance;
  return instance;
}

void BM_FilteredEvent(benchmark::State& state) {
  logging();
  murmia::shell::build_log_filter(false);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    murmia::log::debug("murmia_lib::bench", "filtered event", {{"n", "1"}});
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["filtered_event_ns"] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FilteredEvent);

void BM_WrittenEvent(benchmark::State& state) {
  logging();
  murmia::shell::build_log_filter(false);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    murmia::log::info("murmia_lib::bench", "written event", {{"n", "1"}});
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["written_event_ns"] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WrittenEvent);

}  // namespace
