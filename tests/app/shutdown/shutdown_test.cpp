// The coordinated exit: the first request wins, the exit is dispatched exactly once against the forced path,
// pending clean-up holds it back (a text delivery does not), the 30 s limit on the manual clock, the process-end
// seam when the main loop is gone, and a shutdown thread that cannot start.
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/deferred_exit.h"
#include "app/session/session_fixture.h"
#include "app/session/session_journal.h"
#include "app/shutdown/shutdown.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/restart_sink.h"
#include "platform/testing/thread_probe.h"
#include "support/clock_scope.h"
#include "support/eventually.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::eventually;
using session::testing::journal_count;
using session::testing::SessionTest;
using testing::LogCapture;

// Puts a recording sink in the place where the process would really exit or restart, for the
// length of each test, so such an end can be counted instead of taking the test program with it.
// The helpers write the exit state by hand, which lets a test start in the middle of a shutdown
// without going through begin_app_exit.
class ExitTest : public SessionTest {
 protected:
  ExitTest() {
    (void)session::testing::journal_count("");  // the journal is in place before the first record
    platform::probes::install_restart_sink(sink);
  }
  // Clears the seam while `sink` still exists, so nothing in a later test is recorded by this
  // one's sink.
  ~ExitTest() override { platform::probes::install_restart_sink(nullptr); }

  // The context keeps the first request it is given, so the stored one has to be withdrawn before
  // another can take its place; the table tests rely on this to reuse one context.
  void store_request(std::uint32_t kind, std::int32_t code) {
    ctx->exit().withdraw_exit_request();
    (void)ctx->exit().keep_first_exit_request(session::ExitRequest{kind, code});
  }
  // Sets the state a running shutdown would have, but starts no thread: the test itself then calls
  // complete_deferred_exit as a finishing worker would.
  void begin_cleanup() {
    ctx->exit().set_exit_in_progress(true);
    ctx->exit().set_exit_cleanup_requested(true);
  }
  // Ends the main loop for good, so nothing can be posted to it any more.
  void end_main_loop() {
    // The quit comes before the run, so the run has an end waiting for it and does not block the
    // test.
    loop.quit(0);
    loop.run();
  }
  // Answers false if no quit code appears by the deadline, so callers assert on it before they
  // compare the code.
  bool pump_until_quit() {
    return loop.pump_until([&] { return loop.quit_code().has_value(); },
                           platform::sys_clock().now() + std::chrono::seconds(5));
  }

  std::shared_ptr<platform::probes::RecordingRestartSink> sink =
      std::make_shared<platform::probes::RecordingRestartSink>();
};

TEST_F(ExitTest, TheFirstRequestOfTheRunWins) {
  shutdown::begin_app_exit(app, session::ExitRequest::exit, 0);
  // The second request differs in kind, so a late winner would show both in the stored kind and in
  // restart_requested below.
  shutdown::begin_app_exit(app, session::ExitRequest::restart, 0);
  EXPECT_EQ(ctx->exit().exit_request().kind, session::ExitRequest::exit);
  ASSERT_TRUE(pump_until_quit());
  EXPECT_EQ(loop.quit_code(), 0);
  EXPECT_FALSE(app.restart_requested());
  EXPECT_TRUE(ctx->exit().exit_in_progress());
  EXPECT_TRUE(ctx->exit().exit_dispatched());
  // Nothing is pending in this test, so the exit goes out through the ordinary clean-up route and
  // the forced flag stays unset.
  EXPECT_FALSE(ctx->exit().exit_forced());
}

TEST_F(ExitTest, PendingCleanUpHoldsTheExitBackATextDeliveryDoesNot) {
  // Nothing is pending yet either, so this refusal comes from the missing exit flags alone.
  EXPECT_FALSE(capture::complete_deferred_exit(app, *ctx)) << "no exit began";
  EXPECT_FALSE(ctx->exit().exit_dispatched());

  struct Case {
    const char* name;
    std::function<void(bool)> set;
    bool holds_back;
  };
  // Each condition is switched on alone and off again before the next, so an answer belongs to
  // that one row.
  const Case cases[] = {
      {"CaptureStopping", [&](bool on) { ctx->dictation().set_capture_stopping(on); }, true},
      {"CaptureStarting", [&](bool on) { ctx->dictation().set_capture_starting(on); }, true},
      {"Reservation", [&](bool on) { ctx->aux().set_capture_start_reservations(on ? 1 : 0); }, true},
      {"RunningTranscription",
       [&](bool on) {
         // The cast gives both arms of the conditional the type void, which drops the result of
         // the claim.
         on ? (void)ctx->recordings().claim_transcription(RecordingId("x"))
            : ctx->recordings().clear_running_transcriptions();
       },
       true},
      {"MeterTransition", [&](bool on) { ctx->aux().set_meter_transition(on); }, true},
      {"DeliveryRunning", [&](bool on) { ctx->dictation().set_delivery_running(on); }, false},
  };
  begin_cleanup();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(true);
    EXPECT_EQ(session::capture_cleanup_pending(*ctx), c.holds_back);
    // The delivery row is left out here because the call would succeed and dispatch the exit
    // before the request with code 7 is stored.
    if (c.holds_back) {
      EXPECT_FALSE(capture::complete_deferred_exit(app, *ctx));
    }
    c.set(false);
  }
  store_request(session::ExitRequest::exit, 7);
  // The delivery stays on through both calls below, which proves that the exit passes it by.
  ctx->dictation().set_delivery_running(true);
  const auto ready = session::testing::journal_count("shutdown_cleanup_ready");
  EXPECT_TRUE(capture::complete_deferred_exit(app, *ctx));
  // True means that the exit is dispatched, not that this call did it; the journal count rising by
  // only one tells the two apart.
  EXPECT_TRUE(capture::complete_deferred_exit(app, *ctx)) << "dispatched before";
  EXPECT_EQ(journal_count("shutdown_cleanup_ready"), ready + 1);
  ASSERT_TRUE(pump_until_quit());
  EXPECT_EQ(loop.quit_code(), 7);
}

TEST_F(ExitTest, ABusyFlagsLockIsNotWaitedFor) {
  begin_cleanup();
  // Held until the test ends, so a call that waited for this lock would hang in other.get().
  // Clean-up was requested and nothing is pending, which leaves the busy lock as the reason for
  // the false.
  std::lock_guard flags(ctx->exit().exit_flags_lock());
  auto other = std::async(std::launch::async, [&] { return capture::complete_deferred_exit(app, *ctx); });
  EXPECT_FALSE(other.get());
  EXPECT_FALSE(ctx->exit().exit_dispatched());
}

// Many workers finish while the shutdown thread forces the exit: whoever sets exit_dispatched first dispatches,
// and the exit is carried out exactly once. The main loop has ended, so every dispatch ends in the process-end
// seam, where it can be counted.
TEST_F(ExitTest, WorkersAgainstTheForcedPathDispatchExactlyOnce) {
  ClockScope<> clock;
  end_main_loop();
  LogCapture logs;
  constexpr int rounds = 30;
  constexpr int workers = 8;
  std::size_t ready_total = 0;
  std::size_t forced_total = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // A new context each round starts with its exit flags unset. The journal and the sink are
    // shared by all rounds, hence the counts taken before each one.
    auto store = history::open_history_database(dir.path() / "history.sqlite");
    ASSERT_TRUE(store.has_value());
    auto round_ctx = std::make_shared<session::AppContext>(
        session::AppContextInit{dir.path(), session::testing::test_settings(), false, std::move(*store), 0});
    auto round_app = platform::AppHandle::create(loop);
    round_app.manage(round_ctx);
    (void)round_ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, round});
    // Set before the shutdown thread starts, so that thread finds clean-up pending and goes to
    // sleep on the clock instead of dispatching at once.
    round_ctx->dictation().set_capture_stopping(true);
    const auto ready_before = session::testing::journal_count("shutdown_cleanup_ready");
    const auto forced_before = journal_count("forced_shutdown_requested");
    const auto exits_before = sink->exits().size();

    std::thread shutdown([&] { shutdown::request_exit_after_capture_cleanup(round_app); });
    // The thread must be asleep before the clock moves, or the advance would pass before there is
    // anyone to wake.
    clock->wait_for_sleepers(1);
    std::atomic<bool> go{false};
    std::vector<std::thread> finishing;
    for (int w = 0; w < workers; ++w) {
      finishing.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        while (!capture::complete_deferred_exit(round_app, *round_ctx)) std::this_thread::yield();
      });
    }
    // The workers are already spinning when the flag falls, and the clock then jumps over the
    // whole limit. Both sides can therefore try to dispatch at the same moment, and either may
    // win.
    go.store(true);
    round_ctx->dictation().set_capture_stopping(false);
    clock->advance(capture::forced_exit_limit);
    // A worker leaves its loop only on a true answer, so these joins also show that the losers see
    // the exit as dispatched.
    for (auto& t : finishing) t.join();
    shutdown.join();

    const auto ready = journal_count("shutdown_cleanup_ready") - ready_before;
    const auto forced = journal_count("forced_shutdown_requested") - forced_before;
    EXPECT_EQ(ready + forced, 1u);
    EXPECT_EQ(forced == 1, round_ctx->exit().exit_forced());
    ASSERT_EQ(sink->exits().size(), exits_before + 1);
    // The round number is the exit code, so an exit left from an earlier round cannot pass for
    // this one.
    EXPECT_EQ(sink->exits().back(), round);
    ready_total += ready;
    forced_total += forced;
  }
  // How the rounds split between the two sides depends on scheduling; only the sum is certain.
  EXPECT_EQ(ready_total + forced_total, static_cast<std::size_t>(rounds));
}

TEST_F(ExitTest, TheExitIsForcedAfterThirtySeconds) {
  ClockScope<> clock;
  store_request(session::ExitRequest::exit, 3);
  ctx->dictation().set_capture_stopping(true);  // a capture that never finishes stopping
  const auto forced_before = session::testing::journal_count("forced_shutdown_requested");
  const auto deferred_before = journal_count("shutdown_cleanup_deferred");
  std::thread shutdown([&] { shutdown::request_exit_after_capture_cleanup(app); });
  clock->wait_for_sleepers(1);
  EXPECT_EQ(journal_count("shutdown_cleanup_deferred"), deferred_before + 1);
  // 299 polls of 100 ms make 29.9 s, one poll short of the limit.
  for (int i = 0; i < 299; ++i) {
    clock->advance(capture::exit_cleanup_poll);
    // The thread must be asleep again before the next step, or several advances could merge into
    // one wake-up.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  }
  EXPECT_FALSE(ctx->exit().exit_dispatched()) << "29.9 s";
  // The 300th poll reaches 30 s. The capture is still stopping, so only the forced path can let
  // the thread end.
  clock->advance(capture::exit_cleanup_poll);
  shutdown.join();
  EXPECT_TRUE(ctx->exit().exit_forced());
  EXPECT_TRUE(ctx->exit().exit_dispatched());
  EXPECT_EQ(journal_count("forced_shutdown_requested"), forced_before + 1);
  ASSERT_TRUE(pump_until_quit());
  EXPECT_EQ(loop.quit_code(), 3);
  // A worker that finishes afterwards finds the exit dispatched and does nothing more.
  const auto ready = journal_count("shutdown_cleanup_ready");
  ctx->dictation().set_capture_stopping(false);
  EXPECT_TRUE(capture::complete_deferred_exit(app, *ctx));
  EXPECT_EQ(journal_count("shutdown_cleanup_ready"), ready);
}

TEST_F(ExitTest, WithoutAMainLoopTheProcessEndsOrRestartsDirectly) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::int32_t code;
    std::vector<int> exits;
    int restarts;
    std::size_t unavailable;
  };
  // With no request stored there is nothing to carry out: neither an exit nor a restart follows,
  // and the journal gets one entry instead.
  const Case cases[] = {
      {"Exit", session::ExitRequest::exit, 5, {5}, 0, 0},
      {"Restart", session::ExitRequest::restart, 0, {}, 1, 0},
      {"NoneStored", session::ExitRequest::none, 0, {}, 0, 1},
  };
  end_main_loop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // A new sink for each case makes the counts below absolute.
    auto fresh = std::make_shared<platform::probes::RecordingRestartSink>();
    platform::probes::install_restart_sink(fresh);
    // The cases share one context. Left set by the case before, this flag would make
    // complete_deferred_exit answer true without dispatching anything.
    ctx->exit().set_exit_dispatched(false);
    store_request(c.kind, c.code);
    begin_cleanup();
    const auto unavailable = session::testing::journal_count("shutdown_worker_unavailable");
    EXPECT_TRUE(capture::complete_deferred_exit(app, *ctx));
    EXPECT_TRUE(logs.contains(
        "ERROR murmia_lib::app::session could not dispatch app exit after capture cleanup; requesting exit directly "
        "error=event loop closed"));
    EXPECT_EQ(fresh->exits(), c.exits);
    EXPECT_EQ(fresh->restarts(), c.restarts);
    EXPECT_EQ(journal_count("shutdown_worker_unavailable"), unavailable + c.unavailable);
  }
}

TEST_F(ExitTest, AShutdownThreadThatCannotStartResetsTheRequest) {
  const auto unavailable = session::testing::journal_count("shutdown_worker_unavailable");
  // EAGAIN is what thread creation reports when the system has no room for another thread. It is
  // armed just before the call, so the shutdown thread is the one that fails.
  platform::probes::fail_next_spawn(EAGAIN);
  shutdown::begin_app_exit(app, session::ExitRequest::restart, 0);
  // The failed request must not stay stored: as the first of the run it would win over the later
  // exit with code 4.
  EXPECT_EQ(ctx->exit().exit_request().kind, session::ExitRequest::none);
  EXPECT_EQ(journal_count("shutdown_worker_unavailable"), unavailable + 1);
  EXPECT_FALSE(ctx->exit().exit_in_progress());

  // A later request starts over.
  shutdown::begin_app_exit(app, session::ExitRequest::exit, 4);
  ASSERT_TRUE(pump_until_quit());
  EXPECT_EQ(loop.quit_code(), 4);
}

}  // namespace
}  // namespace murmia::dictation
