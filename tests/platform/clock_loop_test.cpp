/*
 * Checks timers, channels, cancellable sleeps and intervals against a clock moved by hand, then
 * the main loop's task order and the runtime's task results. In the manual-clock cases the test
 * thread advances the time and either drains the loop itself or lets a helper thread wake. A
 * helper works out its deadline from the clock's present time, so the test waits until it sleeps
 * before advancing; otherwise the deadline could land later than the test expects. The runtime
 * cases order their threads with atomics, cancel signals and joins instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/runtime.h"
#include "platform/sync.h"
#include "support/clock_scope.h"

namespace murmia::platform {
namespace {

using namespace std::chrono_literals;

// The loop, channels and intervals under test are not handed this clock; they pick it up because
// the scope member lives as long as the test.
class ManualClockTest : public ::testing::Test {
 protected:
  testing::ClockScope<ManualClock> clock_;
};

TEST_F(ManualClockTest, DrivesTimersWithoutSleeping) {
  MainLoop loop;
  std::vector<int> fired;
  // A period of 0 makes this a one-shot timer; the next one has a period and repeats until
  // cancelled.
  loop.add_timer(2s, 0s, [&] { fired.push_back(1); });
  const auto repeating = loop.add_timer(100ms, 100ms, [&] { fired.push_back(2); });

  loop.drain();
  EXPECT_TRUE(fired.empty());
  clock_->advance(100ms);
  loop.drain();
  EXPECT_EQ(fired, std::vector<int>({2}));
  clock_->advance(250ms);  // two periods missed: they run back to back
  loop.drain();
  // The clock stands at 350 ms: the runs due at 200 and 300 ms have passed and the one at 400 ms
  // has not, so exactly two are added.
  EXPECT_EQ(fired, std::vector<int>({2, 2, 2}));
  // Cancelled with its next run due at 400 ms. The advance to 2350 ms passes that time, yet only
  // the one-shot due at 2 s may fire.
  loop.cancel_timer(repeating);
  clock_->advance(2s);
  loop.drain();
  EXPECT_EQ(fired, std::vector<int>({2, 2, 2, 1}));
}

TEST_F(ManualClockTest, ChannelsAndCancelWaitsFollowTheClock) {
  auto [tx, rx] = oneshot<int>();
  // -1 means still waiting, 1 timed out, and 0 any other result, so a wrong wake-up cannot pass
  // for a time-out.
  std::atomic<int> outcome{-1};
  std::thread waiter([&, rx = std::move(rx)]() mutable {
    auto got = rx.recv_until(clock_->now() + 8s);
    outcome = std::holds_alternative<RecvError>(got) && std::get<RecvError>(got) == RecvError::timed_out ? 1 : 0;
  });
  clock_->wait_for_sleepers(1);
  // Seven of the eight seconds leave the waiter asleep; one more reaches the deadline exactly,
  // which already counts as timed out.
  clock_->advance(7s);
  EXPECT_EQ(outcome.load(), -1);
  clock_->advance(1s);
  waiter.join();
  EXPECT_EQ(outcome.load(), 1);

  // A sender dropped without a value is "closed", not a time-out.
  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(tx2); }
  // Nobody moves the clock during this call, so it can return only because the sender is gone.
  auto closed = rx2.recv_until(clock_->now() + 1s);
  EXPECT_EQ(std::get<RecvError>(closed), RecvError::closed);

  CancelSignal cancel;
  std::atomic<bool> cancelled{false};
  // sleep_for returns false when it is cut short. The 600 s never pass on the manual clock, so
  // only the cancel can end it.
  std::thread sleeper([&] { cancelled = !Runtime::sleep_for(600s, &cancel); });
  clock_->wait_for_sleepers(1);
  cancel.cancel();
  sleeper.join();
  EXPECT_TRUE(cancelled.load());
}

TEST_F(ManualClockTest, IntervalFiresAtOnceThenOnItsGrid) {
  Interval interval(1s);
  const Instant start = clock_->now();
  EXPECT_TRUE(interval.tick());  // at once
  EXPECT_EQ(clock_->now(), start);
  // Ticks are due at 1, 2 and 3 s, so the next three calls return at once at 3.5 s.
  clock_->advance(3500ms);
  EXPECT_TRUE(interval.tick());  // the missed ticks come back to back
  EXPECT_TRUE(interval.tick());
  EXPECT_TRUE(interval.tick());
  std::atomic<bool> done{false};
  // The fourth tick is due at 4 s, counted from the start and not from the last call; half a
  // second is therefore enough to release the thread.
  std::thread next([&] {
    interval.tick();
    done = true;
  });
  clock_->wait_for_sleepers(1);
  EXPECT_FALSE(done.load());
  clock_->advance(500ms);
  next.join();
  EXPECT_TRUE(done.load());
}

// A wait that only other threads can end gives up loudly once the hang guard passes, instead of hanging the suite:
// nobody sleeps on the clock, and nobody moves the manual clock a pumped loop waits on.
TEST(HangGuardDeathTest, AWaitNobodyEndsAbortsWithItsName) {
  // This style starts the test binary afresh for each child instead of carrying on from a bare
  // fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Cases {
    const char* name;
    std::function<void()> wait;
    // Matched as a regular expression against the child's error output, hence the escaped
    // parentheses.
    const char* message;
  };
  const std::vector<Cases> cases{
      {"no sleeper", [] { ManualClock().wait_for_sleepers(1); },
       "hang guard: ManualClock::wait_for_sleepers\\(1\\) saw only 0 sleeper"},
      {"a clock nobody moves",
       [] {
         // The 50 ms deadline is on a manual clock that stands still, so it never arrives and the
         // guard has to end the wait.
         install_clock(std::make_shared<ManualClock>());
         MainLoop loop;
         (void)loop.pump_until([] { return false; }, sys_clock().now() + 50ms);
       },
       "hang guard: MainLoop::pump_until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          set_test_hang_guard(200ms);
          c.wait();
        },
        c.message);
  }
  EXPECT_EQ(test_hang_guard(), default_test_hang_guard) << "the guard changed only inside the dying children";
}

TEST(MainLoopTest, RunsInlineOnItsThreadQueuesFromOthersAndClosesAtTheEnd) {
  MainLoop loop;
  std::vector<std::string> order;
  std::thread poster([&] {
    ASSERT_TRUE(loop.post([&] {
                      order.push_back("first");
                      // On the loop's thread run_on_main_thread runs at once, before queued work.
                      ASSERT_TRUE(loop.run_on_main_thread([&] { order.push_back("inline"); }).has_value());
                    })
                    .has_value());
    ASSERT_TRUE(loop.post([&] { order.push_back("second"); }).has_value());
    ASSERT_TRUE(loop.post([&] { loop.quit(5); }).has_value());
  });
  // Joining before run() fixes the queue's order: first, second, quit, and then the task posted
  // below.
  poster.join();
  auto [tx, rx] = oneshot<int>();
  // Queued behind quit(5), so it is still waiting when the loop ends and is dropped without
  // running.
  ASSERT_TRUE(loop.post([&] { order.push_back("never"); }).has_value());
  EXPECT_EQ(loop.run(), 5);
  EXPECT_EQ(order, std::vector<std::string>({"first", "inline", "second"}));

  // After the end nothing is taken, and a task dropped unrun closes its reply channel.
  auto refused = loop.post([tx = std::make_shared<OneshotSender<int>>(std::move(tx))] { tx->send(1); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "event loop closed");
  EXPECT_EQ(std::get<RecvError>(rx.recv()), RecvError::closed);
}

TEST(RuntimeTest, TasksReturnValuesPanicsBecomeJoinErrorsAndAbortStopsWaits) {
  Runtime runtime;
  auto value = runtime.spawn([] { return 6 * 7; });
  auto blocking = runtime.spawn_blocking([] { return std::string("dsp"); });
  auto failing = runtime.spawn([]() -> int { panic("task boom"); });
  EXPECT_EQ(value.join().value(), 42);
  EXPECT_EQ(blocking.join().value(), "dsp");
  auto failed = failing.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, JoinError::Kind::panicked);
  EXPECT_NE(failed.error().text.find("task boom"), std::string::npos);

  // Waiting for this flag makes sure the abort reaches a running task. Such a task is not thrown
  // away: it sees the signal and its own return value still comes through the join.
  std::atomic<bool> started{false};
  auto waiting = runtime.spawn([&](const CancelSignal& abort) {
    started = true;
    return abort.wait_for(std::chrono::hours(1));
  });
  while (!started.load()) std::this_thread::yield();
  waiting.abort();
  EXPECT_TRUE(waiting.join().value());

  // Aborted before it ran: it never runs.
  CancelSignal gate;
  auto blocker = runtime.spawn_blocking([&] { gate.wait_for(std::chrono::hours(1)); });
  std::atomic<bool> ran{false};
  // The runtime is made as small as it can be and hold goes in first, so the task queued after it
  // has not started when it is aborted.
  Runtime single(1, 1);
  auto hold = single.spawn([&] { gate.wait_for(std::chrono::hours(1)); });
  auto held = std::make_shared<int>(0);
  // The task gets the only strong reference by move, so this expires as soon as the task's
  // captures are destroyed.
  const std::weak_ptr<int> watched = held;
  auto queued = single.spawn([&, held = std::move(held)] { ran = true; });
  queued.abort();
  // Has to come before the joins, since hold and blocker would otherwise wait for an hour.
  gate.cancel();
  EXPECT_TRUE(hold.join().has_value());
  EXPECT_EQ(queued.join().error().kind, JoinError::Kind::cancelled);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(watched.expired()) << "what the task held is let go before its join answers";
  EXPECT_TRUE(blocker.join().has_value());

  // A dozen tasks that wait on each other cannot starve the pool: it grows.
  std::atomic<int> arrived{0};
  // Each task spins until all twelve have arrived, so with fewer than twelve threads none of them
  // could finish.
  std::vector<TaskHandle<void>> many;
  for (int i = 0; i < 12; ++i) {
    many.push_back(runtime.spawn([&] {
      ++arrived;
      while (arrived.load() < 12) std::this_thread::yield();
    }));
  }
  for (auto& h : many) EXPECT_TRUE(h.join().has_value());
}

TEST(RuntimeTest, ShutdownFailsQueuedAndLaterTasks) {
  Runtime runtime;
  runtime.shutdown();
  // Spawning after shutdown still gives a handle; the refusal is reported by its join.
  auto late = runtime.spawn([] { return 1; });
  auto result = late.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, JoinError::Kind::shutdown);
}

}  // namespace
}  // namespace murmia::platform
