// The update run against a scripted updater service: each row of the table asserts the outcome, the journal
// records, the service calls and the waits; then the races a table cannot show (a second run during a run, a
// dictation starting between download and install, the install step latched), the usage records that wait in
// memory at the install decision, and what every updater is made with.
#include "updates/run/update_run.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/session/busy_database.h"
#include "history/sqlite_db.h"
#include "support/clock_scope.h"
#include "support/log_capture.h"
#include "update_fixture.h"

namespace murmia::updates {
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::LogCapture;
using testing::failure;
using testing::finished;
using testing::JournalTail;
using testing::Pause;
using testing::RecordingClock;
using testing::release_of;
using testing::ScriptedService;
using testing::started;
using testing::UpdateWorld;
using Events = std::vector<std::string>;
using Waits = std::vector<platform::Duration>;

// The run tests script a service with queued answers, or with hooks that run inside its calls,
// then call run_update_flow and compare what it returned with what it left behind. An empty check
// queue means no release, while empty download and install queues mean success. The race tests put
// the run on a second thread and hold it inside a hook with a Pause, so the main thread can act at
// a known point. The clock scope is declared before the world and so outlives it.
constexpr UpdateRequest check_request{.manual = true, .install = false};
constexpr UpdateRequest install_request{.manual = true, .install = true};
// `manual` decides whether the automatic-updates setting counts: with it off, this request ends as
// none without asking the service, while check_request still asks. `install` makes a running
// dictation defer the run.
constexpr UpdateRequest periodic_request{.manual = false, .install = true};

const std::string download_started = "update_download_started";
const std::string download_completed = "update_download_completed";
const std::string install_started = "update_install_started";
// This record comes from the updater's before_exit hook, not from the install result. It therefore
// stands between install_started and install_returned, and is absent when the install fails.
const std::string installer_exit = "exit_intent{reason=update_installer}";
// Doubled braces print as single ones, so true gives "update_install_returned{succeeded=true}".
std::string install_returned(bool ok) { return fmt::format("update_install_returned{{succeeded={}}}", ok); }

TEST(UpdateRunTable, EachRowEndsInItsOutcomeWithItsJournalRecords) {
  // A call whose hook throws is not counted, so the two throwing rows expect 0 checks and 0
  // installs.
  struct Calls {
    int checks;
    int downloads;
    int installs;
  };
  struct Case {
    const char* name;
    UpdateRequest request;
    // Runs before the journal and log captures are made, so whatever the arrangement itself
    // records stays out of the expectations.
    std::function<void(UpdateWorld&)> arrange;
    UpdateOutcome outcome;
    Events events;
    Calls calls;
    // Left out of a row, this expects that the run never waited; `logged` likewise expects no
    // update messages.
    Waits waits = {};
    std::vector<std::string> logged = {};
  };
  const std::string newer = "0.6.0";
  const Case cases[] = {
      {"a check finds a newer release",
       check_request,
       [&](UpdateWorld& w) { w.service->checks.push_back(release_of(newer)); },
       UpdateOutcome::available,
       {started, finished("available")},
       {1, 0, 0}},
      {"the service offers no release",
       install_request,
       [](UpdateWorld&) {},
       UpdateOutcome::none,
       {started, finished("none")},
       {1, 0, 0}},
      {"an automatic run with automatic updates off",
       periodic_request,
       [&](UpdateWorld& w) {
         // A release is waiting, yet zero checks are expected: the setting is read before the
         // service is asked.
         w.set_auto_update(false);
         w.service->checks.push_back(release_of(newer));
       },
       UpdateOutcome::none,
       {started, finished("none")},
       {0, 0, 0}},
      {"a manual check with automatic updates off proceeds",
       check_request,
       [&](UpdateWorld& w) {
         w.set_auto_update(false);
         w.service->checks.push_back(release_of(newer));
       },
       UpdateOutcome::available,
       {started, finished("available")},
       {1, 0, 0}},
      {"an installing run while a dictation records is deferred untouched",
       install_request,
       [&](UpdateWorld& w) {
         // The dictation is already there when the run begins, so it is deferred before the check
         // and the queued release stays unused.
         w.start_dictation();
         w.service->checks.push_back(release_of(newer));
       },
       UpdateOutcome::deferred,
       {started, finished("deferred")},
       {0, 0, 0}},
      {"a check-only run while a dictation records is not deferred",
       check_request,
       [&](UpdateWorld& w) {
         w.start_dictation();
         w.service->checks.push_back(release_of(newer));
       },
       UpdateOutcome::available,
       {started, finished("available")},
       {1, 0, 0}},
      {"a failed send is retried after 400 and then 800 ms",
       check_request,
       [&](UpdateWorld& w) {
         // The upper-case text must match its marker as the lower-case one does. Attempts 1 and 2
         // fail and wait 400 and 800 ms, and attempt 3 finds the release.
         w.service->checks.push_back(failure("ERROR SENDING REQUEST for url (https://127.0.0.1/latest.json)"));
         w.service->checks.push_back(failure("error sending request for url (https://127.0.0.1/latest.json)"));
         w.service->checks.push_back(release_of(newer));
       },
       UpdateOutcome::available,
       {started, finished("available")},
       {3, 0, 0},
       {400ms, 800ms},
       {"update check retry", "update check retry"}},
      {"a third failing attempt fails despite its marker",
       check_request,
       [&](UpdateWorld& w) {
         // Only the first two failures are followed by a wait. The third is the last attempt, so
         // it is logged as a failure and not as a retry.
         for (int i = 0; i < 3; ++i) w.service->checks.push_back(failure("operation timed out"));
       },
       UpdateOutcome::failed,
       {started, finished("failed")},
       {3, 0, 0},
       {400ms, 800ms},
       {"update check retry", "update check retry", "update check failed"}},
      {"a manifest answering 404 fails after one attempt",
       check_request,
       [&](UpdateWorld& w) { w.service->checks.push_back(failure(std::string(no_release_json_text))); },
       UpdateOutcome::failed,
       {started, finished("failed")},
       {1, 0, 0},
       {},
       {"update check failed"}},
      {"a transient download error repeats the whole attempt",
       install_request,
       [&](UpdateWorld& w) {
         // A retry starts again from the check, so two releases are needed. The second download
         // finds its queue empty and succeeds, giving 2 checks, 2 downloads and 1 install, with
         // download_started journaled twice but the run's start once.
         w.service->checks = {release_of(newer), release_of(newer)};
         w.service->downloads.push_back(failure("connection reset by peer"));
       },
       UpdateOutcome::installed,
       {started, download_started, download_started, download_completed, install_started, installer_exit,
        install_returned(true), finished("installed")},
       {2, 2, 1},
       {400ms},
       {"update check retry"}},
      {"a package answering 404 fails after one attempt",
       install_request,
       [&](UpdateWorld& w) {
         w.service->checks.push_back(release_of(newer));
         // The text says "status:" and not "status code", so no marker matches and there is no
         // second attempt.
         w.service->downloads.push_back(failure("Download request failed with status: 404 Not Found"));
       },
       UpdateOutcome::failed,
       {started, download_started, finished("failed")},
       {1, 1, 0},
       {},
       {"update check failed"}},
      {"an install error fails once and is not retried",
       install_request,
       [&](UpdateWorld& w) {
         w.service->checks.push_back(release_of(newer));
         // The text holds "connection", which would earn a retry if a download had failed with it.
         // An install error is not put to that test, and it has its own log message.
         w.service->installs.push_back(failure("no application is associated with the installer (connection)"));
       },
       UpdateOutcome::failed,
       {started, download_started, download_completed, install_started, install_returned(false), finished("failed")},
       {1, 1, 1},
       {},
       {"update install failed"}},
      {"a successful install with a dictation right after is deferred",
       install_request,
       [&](UpdateWorld& w) {
         w.service->checks.push_back(release_of(newer));
         // The hook runs inside the install call, after the decision to install was made. The run
         // looks for a dictation again once the install returns, so the outcome is deferred
         // although the installer started and its exit intent is journaled.
         w.service->during_install = [&w] { w.start_dictation(); };
       },
       UpdateOutcome::deferred,
       {started, download_started, download_completed, install_started, installer_exit, install_returned(true),
        finished("deferred")},
       {1, 1, 1}},
      {"a pre-release is never offered",
       install_request,
       [](UpdateWorld& w) { w.service->checks.push_back(release_of("1.4.0-beta.2")); },
       UpdateOutcome::none,
       {started, finished("none")},
       {1, 0, 0}},
      {"build metadata with a hyphen is never offered",
       install_request,
       [](UpdateWorld& w) { w.service->checks.push_back(release_of("1.4.0+build-7")); },
       UpdateOutcome::none,
       {started, finished("none")},
       {1, 0, 0}},
      {"the running version itself is not newer",
       install_request,
       [](UpdateWorld& w) { w.service->checks.push_back(release_of("0.5.2")); },
       UpdateOutcome::none,
       {started, finished("none")},
       {1, 0, 0}},
      {"a service that throws while checking ends as failed",
       check_request,
       [](UpdateWorld& w) { w.service->during_check = [] { throw std::runtime_error("scripted breakdown"); }; },
       UpdateOutcome::failed,
       {started, finished("failed")},
       {0, 0, 0},
       {},
       {"update check failed"}},
      {"a service that throws while installing leaves no flag set",
       install_request,
       [&](UpdateWorld& w) {
         w.service->checks.push_back(release_of(newer));
         // The exception passes over the install_returned record and is logged as a check failure,
         // not an install failure. The flags must still be cleared on this way out.
         w.service->during_install = [] { throw std::runtime_error("scripted breakdown"); };
       },
       UpdateOutcome::failed,
       {started, download_started, download_completed, install_started, finished("failed")},
       {1, 1, 0},
       {},
       {"update check failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and world for each row keep waits, call counts and flags from carrying over into
    // the next.
    ClockScope<RecordingClock> clock{true};
    UpdateWorld world;
    c.arrange(world);
    JournalTail journal;
    LogCapture logs;

    EXPECT_EQ(run_update_flow(world.app, c.request), c.outcome);

    EXPECT_EQ(journal.events(), c.events);
    const auto calls = world.service->calls();
    EXPECT_EQ(calls.checks, c.calls.checks);
    EXPECT_EQ(calls.downloads, c.calls.downloads);
    EXPECT_EQ(calls.installs, c.calls.installs);
    // The flow runs on the calling thread, so waits made by other threads do not count here.
    EXPECT_EQ(clock->waits_of(std::this_thread::get_id()), c.waits);
    std::vector<std::string> logged;
    for (const auto& r : logs.records()) {
      // Other code may log during a run, so only messages under the updater's own target are
      // compared.
      if (r.target == update_log_target) logged.push_back(r.message);
    }
    EXPECT_EQ(logged, c.logged);
    EXPECT_TRUE(world.flags_clear());
  }
}

TEST(UpdateRunLog, RetriesAndFailuresNameTheAttemptAndTheText) {
  ClockScope<RecordingClock> clock{true};
  UpdateWorld world;
  // The first two texts hold the DNS and TLS markers and are retried. The third falls on the last
  // attempt, so it ends the run whatever it says, and its log line carries no attempt number.
  world.service->checks = {failure("DNS error: failed to lookup address"), failure("tls handshake failed"),
                           failure("certificate rejected")};
  LogCapture logs;
  EXPECT_EQ(run_update_flow(world.app, check_request), UpdateOutcome::failed);
  const auto lines = logs.lines();
  const std::vector<std::string> expected = {
      "murmia_lib::updates update check retry attempt=1 error=DNS error: failed to lookup address",
      "murmia_lib::updates update check retry attempt=2 error=tls handshake failed",
      "murmia_lib::updates update check failed error=certificate rejected"};
  EXPECT_EQ(lines, expected);
}

// Both the text and the attempt number decide: "error sending request" is transient on attempt 1
// but not on attempt 3, where no retry is left.
TEST(TransientUpdateFailure, MarkersMatchInAnyAsciiCaseBeforeTheLastAttempt) {
  struct Case {
    const char* text;
    int attempt;
    bool transient;
  };
  const Case cases[] = {
      {"ERROR SENDING REQUEST for url (x)", 1, true},
      {"Operation Timed Out", 2, true},
      {"read TIMEOUT", 1, true},
      {"Connection refused", 1, true},
      {"DNS failure", 1, true},
      {"TLS alert", 1, true},
      {"unexpected STATUS CODE 503", 1, true},
      {"Failed To Check for updates", 1, true},
      {"error sending request", 3, false},
      {"Could not fetch a valid release JSON from the remote", 1, false},
      {"Download request failed with status: 500 Internal Server Error", 1, false},
      // Only A to Z are lowered: the dotless capital I (UTF-8 C4 B0) stays as it is and matches nothing.
      {"T\xC4\xB0MED OUT", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_update_failure(c.text, c.attempt), c.transient) << c.text << " attempt " << c.attempt;
  }
}

TEST(UpdateRun, EveryUpdaterGetsTheTimeOutTheUserAgentAndTheInstallerHook) {
  ClockScope<RecordingClock> clock{true};
  UpdateWorld world;
  // One transient failure and then an answer without a release make exactly two attempts, each
  // with an updater of its own.
  world.service->checks = {failure("timed out"), std::nullopt};
  EXPECT_EQ(run_update_flow(world.app, check_request), UpdateOutcome::none);
  const auto made = world.service->options();
  ASSERT_EQ(made.size(), 2u) << "one updater per attempt";
  for (const auto& options : made) {
    EXPECT_EQ(options.timeout, std::chrono::seconds(20));
    EXPECT_EQ(options.user_agent, "Murmia/0.5.2 (+https://github.com/murmia/murmia)");
    // Must hold before the call below, since calling an empty function would throw.
    ASSERT_TRUE(options.before_exit);
    // A new tail for each updater, so one hook's record is not mixed with the record of the hook
    // before it.
    JournalTail journal;
    options.before_exit();
    EXPECT_EQ(journal.events(), Events{installer_exit});
  }
}

TEST(UpdateRun, ASecondRunDuringARunIsBusyAndJournalsNothing) {
  ClockScope<RecordingClock> clock{true};
  UpdateWorld world;
  Pause checking;
  world.service->during_check = [&] { checking.stop_here(); };
  world.service->checks.push_back(release_of("0.6.0"));
  JournalTail journal;
  // The explicit launch policy matters: a deferred task would not start until get(), and the wait
  // below would never see the run reach its check.
  auto first = std::async(std::launch::async, [&] { return run_update_flow(world.app, check_request); });
  // The first run must already be inside its check, or one of the runs below could take the guard
  // instead.
  ASSERT_TRUE(checking.await_reached());

  EXPECT_EQ(run_update_flow(world.app, install_request), UpdateOutcome::busy);
  EXPECT_EQ(run_update_flow(world.app, periodic_request), UpdateOutcome::busy);
  EXPECT_EQ(journal.events(), Events{started}) << "only the first run's start";
  EXPECT_TRUE(world.ctx->updates().update_running());

  checking.release();
  EXPECT_EQ(first.get(), UpdateOutcome::available);
  EXPECT_EQ(journal.events(), (Events{started, finished("available")}));
  // The two refused runs did not even make an updater.
  EXPECT_EQ(world.service->calls().made, 1);
  EXPECT_TRUE(world.flags_clear());
  // The only release is used up, so this run ends as none; anything but busy shows that the guard
  // was given back. The hook is still set, but the released Pause no longer holds it.
  EXPECT_EQ(run_update_flow(world.app, check_request), UpdateOutcome::none) << "the guard is free again";
}

TEST(UpdateRun, ADictationStartingBetweenDownloadAndInstallDefersAndDropsThePackage) {
  ClockScope<RecordingClock> clock{true};
  UpdateWorld world;
  Pause downloading;
  // Holding the run here puts the dictation after the check made at the start of the run and
  // before the install decision, so only the second look can catch it.
  world.service->during_download = [&] { downloading.stop_here(); };
  world.service->checks.push_back(release_of("0.6.0"));
  JournalTail journal;
  auto run = std::async(std::launch::async, [&] { return run_update_flow(world.app, install_request); });
  ASSERT_TRUE(downloading.await_reached());
  world.start_dictation();
  downloading.release();

  EXPECT_EQ(run.get(), UpdateOutcome::deferred);
  // The download is journaled as completed, but no install_started follows: the decision comes
  // between the two.
  EXPECT_EQ(journal.events(), (Events{started, download_started, download_completed, finished("deferred")}));
  EXPECT_EQ(world.service->calls().installs, 0);
  EXPECT_TRUE(world.flags_clear());
}

TEST(UpdateRun, WhileTheInstallerStartsADictationStartIsRefused) {
  ClockScope<RecordingClock> clock{true};
  UpdateWorld world;
  Pause installing;
  world.service->during_install = [&] { installing.stop_here(); };
  world.service->checks.push_back(release_of("0.6.0"));
  auto run = std::async(std::launch::async, [&] { return run_update_flow(world.app, install_request); });
  ASSERT_TRUE(installing.await_reached());
  {
    // What a dictation start does: the start gate is free (the run holds it only for its decision), and the
    // probe under it answers busy, so the start answers TranscriptionInProgress.
    std::unique_lock gate(world.ctx->operation_lock(), std::try_to_lock);
    // Trying the lock instead of waiting for it turns a gate that is still held into a failed
    // expectation rather than a hang.
    EXPECT_TRUE(gate.owns_lock());
    EXPECT_TRUE(world.ctx->updates().update_installing());
    // No dictation is running here, so the installing flag alone makes the probe answer busy.
    EXPECT_TRUE(session::probe_session_activity(*world.ctx));
  }
  // The gate was released with the block above, before the install goes on, because the run takes
  // that lock for its own decisions.
  installing.release();
  EXPECT_EQ(run.get(), UpdateOutcome::installed);
  EXPECT_FALSE(session::probe_session_activity(*world.ctx));
  EXPECT_TRUE(world.flags_clear());
  // The installer receives as many bytes as the scripted download delivered, 25 here.
  EXPECT_EQ(world.service->calls().installed_bytes, std::string("MZ scripted setup program").size());
}

// Adds usage records that exist only in memory to a world with a real history database, so a test
// can see whether a run moved them from the queue into the table. The recording they belong to is
// stored by the constructor; the attempts are not.
class QueuedUsage : public ::testing::Test {
 protected:
  QueuedUsage() {
    history::HistoryRecording row;
    row.id = recording;
    row.created_at = row.updated_at = std::chrono::system_clock::now();
    row.provider = "openrouter";
    row.model = "m";
    // The lock ends with the constructor, so the run can take the history itself later.
    auto h = world.ctx->history().lock();
    EXPECT_TRUE(history::insert_recording(*h, row).has_value());
  }
  // The number becomes the last twelve digits of the id, so 7 ends in 000000000007. Each call in a
  // test needs its own number to keep the ids distinct.
  void enqueue(int n) {
    history::TranscriptionAttempt a;
    a.id = fmt::format("a0000000-0000-4000-8000-{:012}", n);
    a.recording_id = recording;
    a.attempt_number = n;
    a.ended_at = platform::sys_clock().system_now();
    a.started_at = *a.ended_at - 1s;
    a.outcome = "success";
    world.ctx->recordings().append_queued_usage(session::UsageRecoveryEntry{a, 0.001, "m", {}});
  }
  std::size_t queued() { return world.ctx->recordings().queued_usage_count(); }
  // Counts the whole table, not one recording's rows, so it relies on the world starting without
  // any. A count that cannot be read gives -1, which matches no expectation.
  std::int64_t stored() {
    auto h = world.ctx->history().lock();
    auto stmt = h->db().prepare("SELECT COUNT(*) FROM usage_attempts");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->integer(0).value_or(-1);
  }

  static constexpr const char* recording = "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f";
  ClockScope<RecordingClock> clock{true};
  UpdateWorld world;
};

TEST_F(QueuedUsage, TheInstallDecisionStoresThemFirst) {
  // More than one drain batch, so the decision works the queue off rather than taking one bite of it.
  for (int n = 1; n <= 20; ++n) enqueue(n);
  world.service->checks.push_back(release_of("0.6.0"));
  JournalTail journal;
  EXPECT_EQ(run_update_flow(world.app, install_request), UpdateOutcome::installed);
  EXPECT_EQ(queued(), 0u);
  // All 20 are in the table and none is left in the queue, so they were moved and not dropped.
  EXPECT_EQ(stored(), 20);
  EXPECT_EQ(world.service->calls().installs, 1);
  EXPECT_EQ(journal.events().back(), finished("installed"));
}

TEST_F(QueuedUsage, ADatabaseThatKeepsRefusingThemDefersTheInstall) {
  enqueue(1);
  enqueue(2);
  world.service->checks.push_back(release_of("0.6.0"));
  JournalTail journal;
  {
    // The database is kept busy only for this block. Leaving it frees the file for the second run
    // below.
    session::testing::BusyDatabase busy(world.dir.path() / "history.sqlite", false);
    // The package is downloaded first and then given up, because the usage records are stored only
    // at the install decision.
    EXPECT_EQ(run_update_flow(world.app, install_request), UpdateOutcome::deferred);
  }
  EXPECT_EQ(journal.events(), (Events{started, download_started, download_completed, finished("deferred")}));
  EXPECT_EQ(world.service->calls().installs, 0);
  EXPECT_EQ(queued(), 2u) << "nothing is lost";
  EXPECT_TRUE(world.flags_clear());

  // The deferred run used up its release, so the second run needs another.
  world.service->checks.push_back(release_of("0.6.0"));
  EXPECT_EQ(run_update_flow(world.app, install_request), UpdateOutcome::installed) << "once the database is free";
  // Exactly 2 rows: the refused attempt neither lost a record nor left one to be stored twice.
  EXPECT_EQ(stored(), 2);
}

}  // namespace
}  // namespace murmia::updates
