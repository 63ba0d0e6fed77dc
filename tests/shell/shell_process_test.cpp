// The program as a process: started in a temporary APPDATA and runtime folder, ended by signals, the tray or a
// second launch; its journal and log files are read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/wav_file.h"
#include "platform/os.h"
#include "platform/testing/hang_guard.h"
#include "settings/settings_file.h"
#include "settings_model/app_settings.h"
#include "shell/shell_process.h"
#include "support/stand_in/provider_stand_in.h"
#include "support/temp_dir.h"
#include "updates/signing.h"

namespace {

namespace fs = std::filesystem;
using murmia::testing::Child;
using murmia::testing::read_file;
using murmia::testing::ShellProcess;
using murmia::testing::write_file;

// Both removed switches must end with code 2 and put exactly this text, newline included, on the
// error stream: the whole capture is compared, so one additional line there fails the test.
TEST_F(ShellProcess, RemovedDiagnosticArgumentsEndWithTwoAndNoJournal) {
  for (const std::string arg : {"--native-ui-preview", "--cleanup-native-ui-fixture=x"}) {
    Child run = start({arg}, false);
    EXPECT_EQ(wait_for(run), 2) << arg;
    EXPECT_EQ(read_file(run.err), "Invalid diagnostic arguments: The experimental native interface has been removed\n");
  }
  // This has to be checked before the launch below, since that run is allowed a journal and is
  // held to a weaker rule: it must not have reached setup_started.
  EXPECT_FALSE(fs::exists(dir_ / "appdata" / "Murmia" / "diagnostics"));
  // With no instance running there is nothing to hand the rebuild flag to, so the launch ends with
  // 2. The same flag with an instance running ends with 0, as SecondLaunchesAreHandedOver shows.
  Child rebuild = start({"--quit-for-local-rebuild=1"});
  EXPECT_EQ(wait_for(rebuild), 2);
  auto names = journal();
  EXPECT_EQ(std::find(names.begin(), names.end(), "setup_started"), names.end());
}

TEST_F(ShellProcess, LoginStartJournalsTheSetUpAndLogsToTheDayFile) {
  Child run = start({"--autostart", "--native-hud"});
  ASSERT_TRUE(journal_has("ready"));
  const std::vector<std::string> expected{"process_start",
                                          "setup_started",
                                          "close_policy_loaded",
                                          "main_window_hide_result",
                                          "native_window_hook_installed",
                                          "setup_completed",
                                          "ready"};
  auto names = journal();
  std::vector<std::string> picked;
  // Keeps the journal's own order and its repeats and drops names that are not expected. A swapped
  // or doubled step therefore fails the comparison, while a new, unrelated event does not.
  for (const auto& n : names) {
    if (std::find(expected.begin(), expected.end(), n) != expected.end()) picked.push_back(n);
  }
  EXPECT_EQ(picked, expected);
  bool day_file = false;
  for (const auto& e : fs::directory_iterator(dir_ / "appdata" / "Murmia" / "logs")) {
    const std::string name = e.path().filename().string();
    // The length leaves ten characters for the day: 7 for "murmia.", 4 for ".log", and 21 - 11 =
    // 10, which is the length of a day written like 2026-01-02.
    day_file = day_file || (name.starts_with("murmia.") && name.ends_with(".log") && name.size() == 21);
  }
  EXPECT_TRUE(day_file);
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run), 0);
  names = journal();
  auto requested = std::find(names.begin(), names.end(), "exit_requested");
  ASSERT_NE(requested, names.end());
  // Looks at the very next record, so nothing may be journalled between the exit request and its
  // deferral.
  EXPECT_EQ(*(requested + 1), "exit_deferred");
  EXPECT_EQ(names.back(), "exit_complete");
}

TEST_F(ShellProcess, TrayFailureEndsWithOneAndStartupFailedLast) {
  // The text given here comes back at the end of the expected log line, after "Storage failed: ",
  // which ties the failure to this fault and not to some other start-up error.
  write_config({{"tray_fault", "tray refused"}});
  Child run = start({"--autostart"});
  EXPECT_EQ(wait_for(run), 1);
  auto names = journal();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "startup_failed");
  std::string logs;
  // Joins whatever files the folder holds, so the test needs no day in a file name and still works
  // when a run crosses midnight.
  for (const auto& e : fs::directory_iterator(dir_ / "appdata" / "Murmia" / "logs")) logs += read_file(e.path());
  EXPECT_NE(logs.find("ERROR murmia_lib: failed to start error=Storage failed: tray refused"), std::string::npos)
      << logs;
}

TEST_F(ShellProcess, TheProcessGivesTheShellItsIdAndAsksForRoundedCorners) {
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));
  auto shell = control(port_of(url), "shell", "{}");
  ASSERT_TRUE(shell);
  ASSERT_EQ(shell->status, 200) << shell->body;
  const auto view = nlohmann::json::parse(shell->body);
  EXPECT_EQ(view["appUserModelId"], "com.murmia.desktop");
  // The whole array is compared, so an additional attribute or a second entry for the same one
  // fails as well.
  EXPECT_EQ(view["mainWindowAttributes"], nlohmann::json::parse("[[33,2]]"));
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run), 0);
}

TEST_F(ShellProcess, SecondLaunchesAreHandedOver) {
  Child first = start({"--autostart"});
  // The first process must be ready before the others start; otherwise a later launch could find
  // no instance to hand over to.
  ASSERT_TRUE(journal_has("ready"));
  // "--autostart" after a blank inside one argument: ignored.
  EXPECT_EQ(wait_for(start({"word --autostart"})), 0);
  // The rebuild flag: refused by the running instance.
  EXPECT_EQ(wait_for(start({"--quit-for-local-rebuild=7"})), 0);
  EXPECT_TRUE(journal_has("local_rebuild_refused"));
  // A plain second launch brings the main window forward.
  EXPECT_EQ(wait_for(start({})), 0);
  EXPECT_TRUE(journal_has("main_window_shown"));
  auto names = journal();
  // The count covers the whole journal since the first start, so one means that neither the "word
  // --autostart" launch nor the refused rebuild flag showed the window.
  EXPECT_EQ(std::count(names.begin(), names.end(), "main_window_shown"), 1);

  // A process of another user is refused, however it reaches the socket.
  fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);
  // Opening up the folders and everything in them takes file permissions out of the picture: the
  // other user can reach the socket, and the refusal has to come from the program itself.
  fs::permissions(dir_ / "runtime", fs::perms::all, fs::perm_options::replace);
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "runtime")) {
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::replace);
  }
  // Takes the first entry of the runtime folder, so it relies on the instance's folder being the
  // one entry there. With no entry the path is empty and the child's connect fails with code 4.
  const fs::path socket = [&] {
    for (const auto& e : fs::directory_iterator(dir_ / "runtime")) return e.path() / "instance.sock";
    return fs::path();
  }();
  // Changing to another user needs root, so under an ordinary account this part is skipped and the
  // test can still pass.
  if (::getuid() == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      // The child reports through its exit code: 3 if it could not change user, 4 if it could not
      // connect, 5 if it got an answer, 0 if the read brought no bytes. It leaves by _exit so that
      // the forked copy neither continues the test nor runs the fixture's clean-up.
      if (::setuid(65534) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies at most one byte less than the field holds; the address was zeroed above, so a cut
      // path still ends in a null.
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      // The same kind of request as a plain second launch, with no arguments after the program
      // name. If it were accepted, the main window would be shown a second time.
      const std::string msg = R"({"argv":["murmia"],"cwd":"/"})"
                              "\n";
      (void)::write(fd, msg.data(), msg.size());
      char buf[8];
      ::_exit(::read(fd, buf, sizeof buf) > 0 ? 5 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // An event that must not happen cannot be waited for, so this gives a wrongly accepted request
    // time to reach the journal before the count is taken again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    names = journal();
    EXPECT_EQ(std::count(names.begin(), names.end(), "main_window_shown"), 1);
  }
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_for(first), 0);
}

TEST_F(ShellProcess, SilentOrHungHudGivesTheOverlayAndTheExitStillEnds) {
  for (const std::string mode : {"silent", "hung", "hung_after_ready"}) {
    write_config({{"native_hud", mode}});
    // The journal of the round before already holds setup_completed and would satisfy the wait
    // below before this round's process got that far.
    fs::remove_all(dir_ / "appdata" / "Murmia" / "diagnostics");
    Child run = start({"--autostart", "--native-hud"});
    ASSERT_TRUE(journal_has("setup_completed")) << mode;
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(wait_for(run), 0) << mode;
    std::string logs;
    for (const auto& e : fs::directory_iterator(dir_ / "appdata" / "Murmia" / "logs")) logs += read_file(e.path());
    // In this mode the HUD did report ready, so no fallback is expected; the hang shows at exit,
    // where the process logs that the thread did not stop and still ends with 0.
    if (mode == "hung_after_ready") {
      EXPECT_NE(logs.find("experimental native HUD ready"), std::string::npos);
      EXPECT_NE(logs.find("native HUD thread did not stop in time"), std::string::npos) << logs;
    } else {
      EXPECT_NE(logs.find("native HUD unavailable; using WebView HUD"), std::string::npos) << mode;
    }
    EXPECT_EQ(journal().back(), "exit_complete") << mode;
    // Without this the fallback message of "silent" would still be found in the "hung" round and
    // hide a missing one.
    fs::remove_all(dir_ / "appdata" / "Murmia" / "logs");
  }
}

// The printed overlay address is the overlay's page, served with the overlay window's rights, and the overlay's
// folder is that page too.
TEST_F(ShellProcess, ThePrintedOverlayAddressIsTheOverlayPageWithItsRights) {
  Child run = start({"--autostart"});
  const std::string main = main_url(run);
  const std::string overlay = printed(run, "Murmia overlay window: ");
  ASSERT_FALSE(overlay.empty());
  ASSERT_TRUE(journal_has("ready"));
  EXPECT_TRUE(overlay.ends_with("/overlay.html")) << overlay;
  EXPECT_EQ(port_of(overlay), port_of(main));
  // Cuts the page name off the end and keeps the slash, so an address ending in
  // "/w/x/overlay.html" gives one ending in "/w/x/".
  const std::string folder = overlay.substr(0, overlay.size() - std::string("overlay.html").size());
  httplib::Client client("127.0.0.1", port_of(overlay));
  for (const std::string& address : {overlay, folder}) {
    // The client already has host and port and wants a path, so everything before "/w/" is
    // dropped. An address without that part makes substr throw, which also fails the test.
    auto page = client.Get(address.substr(address.find("/w/")));
    ASSERT_TRUE(page) << address;
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("data-murmia-window=\"overlay\""), std::string::npos) << address;
  }
  auto snapshot = command(overlay, "get_overlay_snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, 200) << snapshot->body;
  // A main window's command stays the main window's.
  auto key = command(overlay, "api_key_configured");
  ASSERT_TRUE(key);
  EXPECT_NE(key->status, 200);
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run), 0);
}

}  // namespace

namespace {

// One history row as the dictation left it, read through a connection of the test's own.
struct StoredRecording {
  std::string status;
  std::string error_code;
  std::string raw_audio;
  std::string processed_audio;
  std::int64_t duration_ms = 0;
  bool transcript_empty = true;
};

// Gives an empty list when the file is missing, cannot be opened or has no such table yet, so
// callers can poll it while the program is still starting. The rows come in no promised order; the
// caller here expects a single one.
std::vector<StoredRecording> stored_recordings(const fs::path& database) {
  std::vector<StoredRecording> rows;
  if (!fs::exists(database)) return rows;
  sqlite3* db = nullptr;
  // Read-only without the create flag, so polling can never make the database before the program
  // does. SQLite hands back a handle even when opening fails, hence the close on that path.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  // The program may be writing at the same moment; the query then waits up to two seconds for the
  // lock instead of failing at once.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  const char* sql =
      "SELECT status, coalesce(last_error_code, ''), coalesce(raw_audio_path, ''), "
      "coalesce(processed_audio_path, ''), coalesce(duration_ms, 0), coalesce(transcript, '') = '' FROM recordings";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(statement, column);
      return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.push_back({text(0), text(1), text(2), text(3), sqlite3_column_int64(statement, 4),
                      sqlite3_column_int(statement, 5) != 0});
    }
  }
  // The statement has to go before the connection, because sqlite3_close refuses while one is
  // open. After a failed prepare the pointer is null, which finalize accepts.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace

// A manual run as scripts/run starts one: no test switch, the shortcut pressed twice by SIGUSR1, the microphone
// looping the WAV that platform.json names, no API key anywhere.
TEST_F(ShellProcess, ManualRunRecordsADictationAndStoresTheMissingKeyFailure) {
  const fs::path data = dir_ / "appdata" / "Murmia";
  fs::create_directories(data);
  auto settings = murmia::settings::default_app_settings();
  // Before the first-run notice is accepted a shortcut press starts no dictation, and the test
  // would wait for a row that never comes.
  settings.first_run_complete = true;
  settings.debug_logging = true;
  ASSERT_TRUE(murmia::settings::save_settings_file(settings, data / "settings.json"));

  const fs::path state = dir_ / "state" / "murmia-platform";
  fs::create_directories(state);
  // One second at 48000 samples a second. A 440 Hz tone fits 440 whole cycles into it, so the
  // looped file has no jump where it starts over.
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 48000.0));
  }
  ASSERT_TRUE(murmia::audio::write_wav_file(state / "tone.wav", 48000, tone));
  write_file(state / "platform.json", R"({"microphone_wav": "tone.wav"})");

  Child run = start({"--autostart"}, false);
  ASSERT_TRUE(journal_has("ready"));
  ::kill(run.pid, SIGUSR1);
  // The row is stored when the dictation starts; the second press stops it after about a second of sound.
  const auto deadline = std::chrono::steady_clock::now() + murmia::platform::probes::hang_guard;
  while (stored_recordings(data / "history.sqlite").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(stored_recordings(data / "history.sqlite").size(), 1u) << read_file(run.out);
  // Longer than the 900 ms and the 0.9 s of samples required below, which leaves about 300 ms for
  // the microphone to start and the second press to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ::kill(run.pid, SIGUSR1);

  std::vector<StoredRecording> rows;
  // The first loop's deadline plus one more guard period, so the time already spent waiting for
  // the row does not shorten this wait. A timeout falls through to the checks below with the last
  // rows read.
  while (std::chrono::steady_clock::now() < deadline + murmia::platform::probes::hang_guard) {
    rows = stored_recordings(data / "history.sqlite");
    if (rows.size() == 1 && rows[0].status == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rows.size(), 1u);
  const StoredRecording& row = rows[0];
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error_code, "InvalidApiKey");
  EXPECT_TRUE(row.transcript_empty);
  EXPECT_GE(row.duration_ms, 900);

  ASSERT_FALSE(row.raw_audio.empty());
  auto raw = murmia::audio::read_capture_wav(data / "audio" / row.raw_audio);
  ASSERT_TRUE(raw) << row.raw_audio;
  EXPECT_EQ(raw->sample_rate, 48000u);
  // 48000 * 9 / 10 is 43200 samples, or 0.9 s at the rate checked above.
  ASSERT_GE(raw->samples.size(), 48000u * 9 / 10);
  // The tone came through the microphone, not its idle noise (an RMS near 0.002).
  double energy = 0;
  for (float sample : raw->samples) energy += static_cast<double>(sample) * sample;
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so values from about 0.304
  // to 0.404 pass.
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(raw->samples.size())), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_FALSE(row.processed_audio.empty());
  EXPECT_TRUE(fs::exists(data / "audio" / row.processed_audio));

  // The log has the whole dictation, DEBUG lines included, since the settings file asks for them.
  std::string log;
  for (const auto& e : fs::directory_iterator(data / "logs")) log += read_file(e.path());
  // The target is the simulated editor in front, a window of another process.
  const auto captured = log.find("insertion target captured");
  ASSERT_NE(captured, std::string::npos) << log;
  const auto pid_at = log.find("captured_pid=", captured);
  ASSERT_NE(pid_at, std::string::npos);
  // 13 is the length of "captured_pid="; stol reads the digits after it and stops at the first
  // other character.
  EXPECT_NE(std::stol(log.substr(pid_at + 13)), static_cast<long>(run.pid));
  EXPECT_NE(log.find("DEBUG"), std::string::npos);

  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run), 0);
}

namespace {

using murmia::testing::MinisignKey;
using murmia::testing::ProviderStandIn;
using murmia::testing::RecordedRequest;
using murmia::testing::StandInConnection;
using murmia::testing::StandInResponse;

// The program with its updater pointed at a local HTTPS release host and a minisign key made for the test; the
// setup program it starts is a shell line that writes down its own arguments.
class ShellUpdate : public ShellProcess {
 protected:
  // The base SetUp runs first because the folders and the config are built under dir_. The launch
  // command gives sh a script and no further words, so what the program appends becomes $0, the
  // package path, and then $@; printf writes each on a line of its own.
  void SetUp() override {
    ShellProcess::SetUp();
    const fs::path data = dir_ / "appdata" / "Murmia";
    fs::create_directories(data);
    auto settings = murmia::settings::default_app_settings();
    settings.first_run_complete = true;
    // The periodic task stays out of the way: only the commands below run updates.
    settings.auto_update_enabled = false;
    ASSERT_TRUE(murmia::settings::save_settings_file(settings, data / "settings.json"));
    write_config(
        {{"ca_file", murmia::testing::TestCertificates::get().ca_file},
         {"updater_endpoint", server_.base_url() + "/latest.json"},
         {"updater_pubkey", key().public_key()},
         {"installer_launch",
          nlohmann::json::array({"/bin/sh", "-c", "printf '%s\\n' \"$0\" \"$@\" > '" + launched().string() + "'"})}});
  }

  static const MinisignKey& key() {
    static const MinisignKey made;
    return made;
  }
  // Never configured as the updater's public key, so a package signed with it must be rejected.
  static const MinisignKey& other_key() {
    static const MinisignKey made;
    return made;
  }

  void publish(const std::string& signature) {
    nlohmann::json m = {{"version", "0.6.0"}, {"pub_date", "2026-01-02T03:04:05Z"}};
    m["platforms"]["windows-x86_64-nsis"] = {{"url", server_.base_url() + "/package.exe"}, {"signature", signature}};
    std::lock_guard lock(manifest_mutex_);
    manifest_ = m.dump();
  }

  fs::path launched() const { return dir_ / "launched"; }

  // The journal's records as name and, for an exit intent, its reason in braces.
  std::vector<std::string> journal_records() {
    std::vector<std::string> records;
    std::ifstream in(dir_ / "appdata" / "Murmia" / "diagnostics" / "runtime-journal-00.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions lets a line the program is still writing be skipped instead of
      // ending the test.
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded()) continue;
      std::string record = doc["event"]["name"].get<std::string>();
      if (record == "exit_intent") record += "{" + doc["event"].value("reason", std::string()) + "}";
      records.push_back(record);
    }
    return records;
  }

  // The package, the mutex and the manifest are declared before server_, whose handler uses them
  // through this. They are thus built before the server and destroyed after it; moving server_ up
  // would let a request touch members that do not exist.
  const std::string package_ = "MZ" + std::string(2000, '\x90') + "setup";
  std::mutex manifest_mutex_;
  std::string manifest_;
  ProviderStandIn server_{[this](const RecordedRequest& req, StandInConnection&) -> std::optional<StandInResponse> {
    if (req.target.starts_with("/latest.json")) {
      std::lock_guard lock(manifest_mutex_);
      return StandInResponse{200, {}, manifest_};
    }
    if (req.target == "/package.exe") return StandInResponse{200, {}, package_};
    return StandInResponse{404, {}, "not here"};
  }};
};

TEST_F(ShellUpdate, ACheckFindsTheReleaseAndAnInstallStartsTheSetupProgramAndEndsTheProcess) {
  publish(key().sign(package_));
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));

  auto checked = command(url, "check_for_updates");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(checked->body, "\"available\"");

  // The process ends while the command is open, so the page sees no answer.
  (void)command(url, "install_update");
  EXPECT_EQ(wait_for(run), 0) << read_file(run.err);
  const auto records = journal_records();
  ASSERT_GE(records.size(), 2u);
  // These are the last two records: this way out ends right after the exit intent, without the
  // exit_complete of an ordinary exit. The size check above keeps the subtraction from wrapping
  // round.
  EXPECT_EQ(records[records.size() - 2], "update_install_started");
  EXPECT_EQ(records.back(), "exit_intent{update_installer}");

  // The setup program was started with the saved package and the update arguments.
  const auto deadline = std::chrono::steady_clock::now() + murmia::platform::probes::hang_guard;
  // The setup program is a separate process and may write after the program has ended. The shell
  // also creates the file before printf fills it, so the wait is for the text and not for the
  // file.
  while (read_file(launched()).find("/UPDATE") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::istringstream lines(read_file(launched()));
  std::vector<std::string> argv;
  for (std::string line; std::getline(lines, line);) argv.push_back(line);
  ASSERT_FALSE(argv.empty());
  EXPECT_TRUE(argv[0].starts_with((dir_ / "tmp").string()) && argv[0].ends_with("murmia-setup.exe")) << argv[0];
  EXPECT_EQ(read_file(argv[0]), package_);
  // Passive, over the installed copy, and the program started again as this run was started.
  const std::vector<std::string> expected{
      argv[0], "/P", "/UPDATE", "/R", "/ARGS", "--test-config", (dir_ / "config.json").string(), "--autostart"};
  // argv[0] stands in its own expected list because its path varies and was checked above; this
  // compares the number and order of the arguments after it.
  EXPECT_EQ(argv, expected) << read_file(launched());
}

TEST_F(ShellUpdate, APackageWithABadSignatureFailsStartsNothingAndTheProgramRunsOn) {
  publish(other_key().sign(package_));
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));

  auto installed = command(url, "install_update");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, 200);
  EXPECT_EQ(installed->body, "\"failed\"");
  auto records = journal_records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "update_install_started"), 0);
  EXPECT_EQ(std::count(records.begin(), records.end(), "exit_intent{update_installer}"), 0);
  // No check command was sent, so this record shows that install_update made its own check and got
  // past it before the signature failed.
  EXPECT_NE(std::find(records.begin(), records.end(), "update_check_finished"), records.end());

  // Still answering, and it ends the ordinary way.
  auto tray = control(port_of(url), "tray", "{}");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->status, 200);
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_for(run), 0);
  // Looked at after the process has ended, when it can no longer start anything.
  EXPECT_FALSE(fs::exists(launched()));
  EXPECT_EQ(journal_records().back(), "exit_complete");
}

}  // namespace
