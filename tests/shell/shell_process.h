// The program as a process for the shell's tests: started in a temporary APPDATA and runtime folder with the test
// switch (or without it), its exit awaited, its journal read back and its control endpoint called.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "platform/testing/hang_guard.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace murmia::testing {

namespace fs = std::filesystem;

inline const std::string secret = "0123456789abcdef0123456789abcdef-control";

// A run of the program: its process, the id a Linux test sends signals to, and the files of its standard output
// and error.
struct Child {
  std::shared_ptr<ChildProcess> process;
  int pid = -1;
  fs::path out;
  fs::path err;
};

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "appdata");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    write_file(dir_ / "secret", secret);
    write_config(nlohmann::json::object());
  }

  void write_config(nlohmann::json extra) {
    // The start-up update check goes to a closed port on this machine unless the test points it elsewhere.
    nlohmann::json config = {{"control_secret_file", (dir_ / "secret").string()},
                             {"updater_endpoint", "https://127.0.0.1:9/latest.json"}};
    config.update(extra);
    write_file(dir_ / "config.json", config.dump());
    fs::permissions(dir_ / "config.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  // The program at the top of the build, a folder above the test programs.
  static fs::path program() {
    const fs::path beside = test_program("murmia");
    return beside.parent_path().parent_path() / beside.filename();
  }

  Child start(std::vector<std::string> args, bool test_switch = true) {
    static int counter = 0;
    Child run;
    run.out = dir_ / ("out" + std::to_string(counter));
    run.err = dir_ / ("err" + std::to_string(counter++));
    std::vector<std::string> argv;
    if (test_switch) {
      argv.push_back("--test-config");
      argv.push_back((dir_ / "config.json").string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Whatever the program saves in the temporary folder (a downloaded setup program) goes away with the test.
    fs::create_directories(dir_ / "tmp");
    run.process = std::make_shared<ChildProcess>(
        program(), argv,
        ChildOptions{.stdout_file = run.out,
                     .stderr_file = run.err,
                     .environment = child_environment(
                         {"APPDATA=" + (dir_ / "appdata").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                          "HOME=" + dir_.path().string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
                          "TMPDIR=" + (dir_ / "tmp").string(), "TEMP=" + (dir_ / "tmp").string(),
                          "TMP=" + (dir_ / "tmp").string()})});
    run.pid = run.process->process_id();
    return run;
  }

  // The exit status, or none when the process did not end within the limit, the hang guard unless the test asks
  // for less (it is killed then).
  static std::optional<int> wait_for(const Child& run,
                                     std::chrono::milliseconds limit = murmia::platform::probes::hang_guard) {
    if (const auto end = run.process->wait_for(limit)) return end->exit_code.value_or(128 + 9);
    run.process->end_by_force();
    return std::nullopt;
  }

  // Waits until the journal holds `name`.
  bool journal_has(const std::string& name, std::chrono::milliseconds limit = murmia::platform::probes::hang_guard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto names = journal();
      if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Event names of the newest segment, in order.
  std::vector<std::string> journal() {
    std::vector<std::string> names;
    std::ifstream in(dir_ / "appdata" / "Murmia" / "diagnostics" / "runtime-journal-00.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (!doc.is_discarded()) names.push_back(doc["event"]["name"].get<std::string>());
    }
    return names;
  }

  // Asks the program to end in order as the system does at the end of the user's session (SIGTERM on Linux), and
  // gives its exit status.
  static std::optional<int> end_in_order(const Child& run) {
    if (!run.process->ask_to_end()) return std::nullopt;
    return wait_for(run);
  }

  // The rest of the line the program printed after `prefix` (without a carriage return before its line feed), once
  // the whole line is there.
  std::string printed(const Child& run, const std::string& prefix) {
    const auto give_up = std::chrono::steady_clock::now() + murmia::platform::probes::hang_guard;
    while (std::chrono::steady_clock::now() < give_up) {
      std::string out = read_file(run.out);
      if (auto at = out.find(prefix); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        std::string rest = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
        if (rest.ends_with('\r')) rest.pop_back();
        return rest;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::string main_url(const Child& run) { return printed(run, "Murmia main window: "); }

  static int port_of(const std::string& url) { return std::stoi(url.substr(std::string("http://127.0.0.1:").size())); }

  std::optional<HttpResponse> control(int port, const std::string& path, const std::string& body,
                                      const HttpHeaders& headers = {}) {
    return http_post(port, "/control/" + secret + "/" + path, headers, body, "application/json");
  }

  // Posts a command the way a window's page does: to its own address, with its own origin.
  std::optional<HttpResponse> command(const std::string& window_url, const std::string& name) {
    const std::string origin = window_url.substr(0, window_url.find('/', std::string("http://").size()));
    const std::string path = window_url.substr(origin.size());
    const std::string secret_part = path.substr(0, path.find('/', std::string("/w/").size()));
    return http_post(port_of(window_url), secret_part + "/ipc/" + name, {{"Origin", origin}}, "{}",
                     "application/json", std::chrono::seconds(30));
  }

  TempDir dir_{"murmia-shell"};
};

}  // namespace murmia::testing
