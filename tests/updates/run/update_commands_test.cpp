// The two update commands and the periodic update check on the manual clock: the answers, the waits between
// looks, and the coordinated restart after an installed update.
#include "updates/run/update_commands.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/restart_sink.h"
#include "support/clock_scope.h"
#include "update_fixture.h"

namespace murmia::updates {
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using testing::failure;
using testing::finished;
using testing::JournalTail;
using testing::RecordingClock;
using testing::release_of;
using testing::started;
using testing::UpdateWorld;
using Events = std::vector<std::string>;
using Waits = std::vector<platform::Duration>;

const Events installed_run = {started,
                              "update_download_started",
                              "update_download_completed",
                              "update_install_started",
                              "exit_intent{reason=update_installer}",
                              "update_install_returned{succeeded=true}",
                              finished("installed"),
                              "exit_intent{reason=update_restart}"};

// The first `n` records; the coordinated exit journals its own records after them.
Events head(Events events, std::size_t n) {
  if (events.size() > n) events.resize(n);
  return events;
}

class UpdateRestart : public ::testing::Test {
 protected:
  UpdateRestart() { platform::probes::install_restart_sink(sink); }
  ~UpdateRestart() override { platform::probes::install_restart_sink(nullptr); }

  // Pumps the main loop until the coordinated exit has ended it.
  bool pump_until_quit() {
    return world.loop.pump_until([&] { return world.loop.quit_code().has_value(); }, platform::sys_clock().now() + 5s);
  }
  bool restarted() { return world.loop.quit_code() == platform::restart_exit_code && world.app.restart_requested(); }

  std::shared_ptr<platform::probes::RecordingRestartSink> sink = std::make_shared<platform::probes::RecordingRestartSink>();
  UpdateWorld world;
};

TEST(UpdateCommands, AnswerTheOutcomeAsAJsonString) {
  UpdateWorld world;
  world.set_auto_update(false);  // the commands do not read it
  world.service->checks = {release_of("0.6.0"), failure("Could not fetch a valid release JSON from the remote")};
  JournalTail journal;
  EXPECT_EQ(check_for_updates(world.app), std::string("\"available\""));
  EXPECT_EQ(world.service->calls().downloads, 0);
  EXPECT_EQ(install_update(world.app), std::string("\"failed\""));
  EXPECT_EQ(journal.events(), (Events{started, finished("available"), started, finished("failed")}));
  EXPECT_EQ(world.ctx->exit().exit_request().kind, session::ExitRequest::none) << "no outcome but installed exits";
}

TEST_F(UpdateRestart, InstallUpdateRestartsBeforeItAnswersInstalled) {
  world.service->checks = {release_of("0.6.0")};
  JournalTail journal;
  EXPECT_EQ(install_update(world.app), std::string("\"installed\""));
  EXPECT_EQ(head(journal.events(), installed_run.size()), installed_run) << "the restart intent comes first";
  EXPECT_EQ(world.ctx->exit().exit_request().kind, session::ExitRequest::restart);
  ASSERT_TRUE(pump_until_quit());
  EXPECT_TRUE(restarted());
}

TEST_F(UpdateRestart, AnExitAlreadyUnderWayStaysInForceAndTheCommandStillAnswers) {
  (void)world.ctx->exit().keep_first_exit_request(session::ExitRequest{session::ExitRequest::exit, 0});
  world.service->checks = {release_of("0.6.0")};
  EXPECT_EQ(install_update(world.app), std::string("\"installed\""));
  EXPECT_EQ(world.ctx->exit().exit_request().kind, session::ExitRequest::exit);
}

// The periodic task on its own thread, stopped at the end of the test unless it ended by itself.
class UpdateCheckLoop : public UpdateRestart {
 protected:
  ~UpdateCheckLoop() override {
    stop.cancel();
    if (task.joinable()) task.join();
  }
  void start() {
    task = std::thread([this] { run_update_check_loop(world.app, &stop); });
    id = task.get_id();
  }
  // Waits until the task has asked for its `n`-th wait and waits in it.
  Waits waits_after(std::size_t n) {
    EXPECT_TRUE(clock->await_waits(id, n)) << "the task never asked for wait " << n;
    return clock->waits_of(id);
  }

  ClockScope<RecordingClock> clock;
  platform::CancelSignal stop;
  std::thread task;
  std::thread::id id;
};

TEST_F(UpdateCheckLoop, WaitsFifteenSecondsThenSixHoursAfterNoneAndTwoMinutesAfterAnyOtherOutcome) {
  JournalTail journal;
  start();
  EXPECT_EQ(waits_after(1), Waits{15s});
  EXPECT_EQ(world.service->calls().made, 0) << "nothing runs at start";

  clock->advance(15s);  // no release
  EXPECT_EQ(waits_after(2), (Waits{15s, 21'600s}));
  EXPECT_EQ(journal.events(), (Events{started, finished("none")}));

  world.ctx->dictation().set_delivery_running(true);  // dictation work under way defers the run before the service is asked
  clock->advance(21'600s);
  EXPECT_EQ(waits_after(3), (Waits{15s, 21'600s, 120s}));
  EXPECT_EQ(world.service->calls().made, 1);

  world.ctx->dictation().set_delivery_running(false);
  world.service->checks.push_back(failure("Could not fetch a valid release JSON from the remote"));
  clock->advance(120s);
  EXPECT_EQ(waits_after(4), (Waits{15s, 21'600s, 120s, 120s}));
  EXPECT_EQ(journal.events(),
            (Events{started, finished("none"), started, finished("deferred"), started, finished("failed")}));
  EXPECT_FALSE(world.loop.quit_code().has_value());
}

TEST_F(UpdateCheckLoop, WithAutomaticUpdatesOffItLooksEveryTwoMinutesAndRunsNothing) {
  world.set_auto_update(false);
  world.service->checks.push_back(release_of("0.6.0"));
  JournalTail journal;
  start();
  EXPECT_EQ(waits_after(1), Waits{15s});
  clock->advance(15s);
  EXPECT_EQ(waits_after(2), (Waits{15s, 120s}));
  clock->advance(120s);
  EXPECT_EQ(waits_after(3), (Waits{15s, 120s, 120s}));
  EXPECT_TRUE(journal.events().empty());
  EXPECT_EQ(world.service->calls().made, 0);

  // Switched on, it takes effect at the next look; a newer release that is installed ends the task below.
  world.set_auto_update(true);
  world.service->installs.push_back(failure("no application is associated with the installer"));
  clock->advance(120s);
  EXPECT_EQ(waits_after(4), (Waits{15s, 120s, 120s, 120s}));
  EXPECT_EQ(journal.events().back(), finished("failed"));
}

TEST_F(UpdateCheckLoop, AnInstalledUpdateRestartsTheProgramAndEndsTheTask) {
  world.service->checks.push_back(release_of("0.6.0"));
  JournalTail journal;
  start();
  EXPECT_EQ(waits_after(1), Waits{15s});
  clock->advance(15s);
  task.join();  // ends by itself
  EXPECT_EQ(clock->waits_of(id), Waits{15s}) << "no wait after the restart began";
  EXPECT_EQ(head(journal.events(), installed_run.size()), installed_run);
  ASSERT_TRUE(pump_until_quit());
  EXPECT_TRUE(restarted());
}

}  // namespace
}  // namespace murmia::updates
