// The bounded capture stop on the manual clock with fake capture threads, and the discard pass that removes a
// given-up capture's files exactly once across its owner, joiner and waiter.
#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture/capture_controller.h"
#include "platform/fs.h"
#include "platform/panic.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/thread_probe.h"
#include "support/clock_scope.h"
#include "support/eventually.h"
#include "support/fault_fs_scope.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace murmia::capture {
namespace {

using namespace std::chrono_literals;
using murmia::testing::ClockScope;
using murmia::testing::eventually;
using murmia::testing::FaultFsScope;
using murmia::testing::LogCapture;
using murmia::testing::TempDir;

// Waits in real time for something another thread does; false after five seconds.
class CaptureStopTest : public ::testing::Test {
 protected:
  CaptureStopTest() {
    murmia::testing::write_file(final_path(), "RIFF");
    murmia::testing::write_file(temp_path(), "RIFF");
  }

  std::filesystem::path final_path() const { return dir / "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f.raw.wav"; }
  std::filesystem::path temp_path() const { return dir / "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f.raw.wav.tmp"; }

  // A capture thread that ends `after` past the current instant of the clock with a finished outcome.
  std::shared_ptr<CaptureHandle> running_capture(platform::Duration after, bool panics = false) {
    auto handle = std::make_shared<CaptureHandle>();
    handle->guard = std::make_shared<CaptureDiscardGuard>(final_path());
    handle->guard->discard_requested.store(true);
    const platform::Instant end = clock->now() + after;
    auto path = final_path();
    auto thread = platform::spawn(platform::ThreadOptions{}, [end, panics, path]() -> CaptureResult {
      platform::sys_clock().sleep_until(end);
      if (panics) platform::panic("capture writer failed");
      audio::CaptureOutcome outcome;
      outcome.path = path;
      outcome.duration_ms = 1000;
      return outcome;
    });
    EXPECT_TRUE(thread.has_value());
    handle->thread = std::move(*thread);
    return handle;
  }

  std::size_t removals(const std::filesystem::path& path) {
    std::size_t n = 0;
    for (const auto& line : fs->log()) n += line == "remove_file " + path.string();
    return n;
  }

  TempDir dir{"murmia-capture-stop"};
  ClockScope<> clock;
  FaultFsScope fs;
};

// The late result as a waiter sees it, after its own discard pass.
struct LateResult {
  std::promise<CaptureResult> promise;
  LateResultWaiter waiter(std::shared_ptr<CaptureDiscardGuard> guard) {
    return [this, guard](CaptureResultReceiver receiver) {
      auto got = receiver.recv();
      guard->capture_finished.store(true);
      discard_uncommitted_capture(guard);
      if (auto* joined = std::get_if<CaptureJoin>(&got)) {
        promise.set_value(capture_join_result(std::move(*joined)));
      } else {
        promise.set_value(std::unexpected(capture_failed("closed")));
      }
    };
  }
};

TEST_F(CaptureStopTest, StopTable) {
  enum class Shape { already_ended, ends_at, panics, joiner_gone, no_join_handle };
  struct Case {
    const char* name;
    Shape shape;
    platform::Duration ends_after;
    std::optional<std::string> failure;  // the stop's AudioCaptureFailed detail, none for the capture's outcome
    bool detached;
    std::size_t removals;  // of each file, over every holder
  };
  const Case cases[] = {
      {"AlreadyEnded", Shape::already_ended, 0s, std::nullopt, false, 1},
      {"EndsAt7_9s", Shape::ends_at, 7900ms, std::nullopt, false, 1},
      {"EndsAt8_1s", Shape::ends_at, 8100ms,
       "capture thread did not stop in time (8.000s); it remains detached until native capture exits", true, 1},
      {"Panics", Shape::panics, 2s, "capture thread panicked", false, 1},
      {"JoinerGone", Shape::joiner_gone, 3s, "capture result worker disconnected", false, 1},
      {"NoJoinHandle", Shape::no_join_handle, 0s, "capture thread missing", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A detached case's watchdog leaves the clock on the joiner's word; the sleepers counted below are this case's.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    murmia::testing::write_file(final_path(), "RIFF");
    murmia::testing::write_file(temp_path(), "RIFF");
    fs->clear();
    auto handle = running_capture(c.ends_after, c.shape == Shape::panics);
    auto guard = handle->guard;
    auto thread_done = [&] { return handle->thread && handle->thread->is_finished(); };
    if (c.shape == Shape::already_ended) {
      ASSERT_TRUE(eventually(thread_done));
    }
    if (c.shape == Shape::no_join_handle) {
      handle->thread->detach();
      handle->thread.reset();
    }
    // A stop that would start a joiner thread uses up this failure; one that joins at once leaves it armed.
    if (c.shape == Shape::joiner_gone || c.shape == Shape::already_ended) platform::probes::fail_next_spawn(EAGAIN);

    LateResult late;
    auto stop_flag = handle->stop;
    auto stopping = std::async(std::launch::async, [&, h = std::move(handle)]() mutable {
      return stop_capture_with_limit(std::move(h), capture_stop_limit, late.waiter(guard));
    });
    if (c.shape == Shape::ends_at || c.shape == Shape::panics) {
      clock->wait_for_sleepers(2);  // the capture thread and the stopping side
      clock->advance(std::min<platform::Duration>(c.ends_after, capture_stop_limit));
    }
    CaptureStop stop = stopping.get();
    EXPECT_TRUE(stop_flag->load());
    EXPECT_EQ(stop.detached, c.detached);
    if (c.failure) {
      ASSERT_FALSE(stop.result.has_value());
      EXPECT_EQ(stop.result.error(), capture_failed(*c.failure));
    } else {
      ASSERT_TRUE(stop.result.has_value()) << error_kind_message(stop.result.error());
      EXPECT_EQ(stop.result->path, final_path());
    }
    if (c.shape == Shape::already_ended) {
      auto unused = platform::spawn(platform::ThreadOptions{}, [] {});
      EXPECT_FALSE(unused.has_value()) << "the stop started a joiner for a capture that had ended";
    }
    if (c.detached) {
      clock->advance(c.ends_after - capture_stop_limit);
      auto late_result = late.promise.get_future().get();
      ASSERT_TRUE(late_result.has_value());
      EXPECT_EQ(late_result->path, final_path());
    }
    if (c.shape == Shape::joiner_gone) {
      // The released handle joins the capture in the background once it ends.
      ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
      clock->advance(c.ends_after);
    }
    if (c.removals > 0) {
      ASSERT_TRUE(eventually([&] { return guard->discarded.load(); }));
      EXPECT_FALSE(std::filesystem::exists(final_path()));
      EXPECT_FALSE(std::filesystem::exists(temp_path()));
    } else {
      EXPECT_FALSE(guard->discarded.load());
      EXPECT_TRUE(std::filesystem::exists(final_path()));
    }
    EXPECT_EQ(removals(final_path()), c.removals);
    EXPECT_EQ(removals(temp_path()), c.removals);
  }
}

TEST_F(CaptureStopTest, AFailedPassIsRetriedByTheNextHolderAndThenNeverAgain) {
  LogCapture logs;
  fs->add_rule({.op = platform::FsOp::remove_file, .path_glob = "*.raw.wav", .nth = 1, .errno_value = EIO});
  auto handle = running_capture(1s);
  auto guard = handle->guard;
  auto stopping = std::async(std::launch::async, [h = std::move(handle)]() mutable {
    return stop_capture_with_limit(std::move(h), capture_stop_limit, nullptr);
  });
  clock->wait_for_sleepers(2);
  clock->advance(1s);
  ASSERT_TRUE(stopping.get().result.has_value());
  // The joiner's pass failed on the final file; the stopping side's pass removed it.
  EXPECT_TRUE(logs.contains("remove discarded late capture"));
  EXPECT_TRUE(guard->discarded.load());
  EXPECT_FALSE(std::filesystem::exists(final_path()));
  EXPECT_EQ(removals(final_path()), 2u);
  EXPECT_EQ(removals(temp_path()), 2u);
  discard_uncommitted_capture(guard);
  EXPECT_EQ(removals(final_path()), 2u);
}

TEST_F(CaptureStopTest, DiscardPassRules) {
  {
    SCOPED_TRACE("NoPath");
    auto guard = std::make_shared<CaptureDiscardGuard>();
    guard->discard_requested.store(true);
    guard->capture_finished.store(true);
    discard_uncommitted_capture(guard);
    EXPECT_TRUE(guard->discarded.load());
    EXPECT_TRUE(fs->log().empty());
  }
  {
    SCOPED_TRACE("NotRequestedOrNotFinished");
    auto guard = std::make_shared<CaptureDiscardGuard>(final_path());
    guard->capture_finished.store(true);
    discard_uncommitted_capture(guard);
    guard->capture_finished.store(false);
    guard->discard_requested.store(true);
    discard_uncommitted_capture(guard);
    EXPECT_FALSE(guard->discarded.load());
    EXPECT_TRUE(std::filesystem::exists(final_path()));
  }
  {
    SCOPED_TRACE("AnotherPassRuns");
    auto guard = std::make_shared<CaptureDiscardGuard>(final_path());
    guard->discard_requested.store(true);
    guard->capture_finished.store(true);
    guard->discard_running.store(true);
    discard_uncommitted_capture(guard);
    EXPECT_TRUE(std::filesystem::exists(final_path()));
  }
  {
    SCOPED_TRACE("OnlyTheTemporaryFileExists");
    std::filesystem::remove(final_path());
    auto guard = std::make_shared<CaptureDiscardGuard>(final_path());
    guard->discard_requested.store(true);
    guard->capture_finished.store(true);
    discard_uncommitted_capture(guard);
    EXPECT_TRUE(guard->discarded.load());
    EXPECT_FALSE(std::filesystem::exists(temp_path()));
  }
}

// The stop's steps are logged with their waits on the clock, and a capture thread still running past the watch
// bound is logged once as a stuck stop, with the step reached, and once more when it ends.
TEST_F(CaptureStopTest, StopStepsAndTheWatchdogOnTheClock) {
  struct Case {
    const char* name;
    platform::Duration ends_after;
    std::vector<std::string> steps;  // "<step> <elapsed_ms>" in the order written
    bool stuck;
  };
  const Case cases[] = {
      {"EndsWithinTheLimit",
       3s,
       {"capture told to stop 0", "waiting for the capture thread 0", "capture thread joined 3000",
        "capture result received 3000"},
       false},
      {"EndsAfterTheLimitWithinTheBound",
       20s,
       {"capture told to stop 0", "waiting for the capture thread 0",
        "timed out; the late result goes to its waiter 8000", "capture thread joined 20000"},
       false},
      {"StillRunningAtTheBound",
       45s,
       {"capture told to stop 0", "waiting for the capture thread 0",
        "timed out; the late result goes to its waiter 8000", "capture thread joined 45000"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has left the clock (its watchdog wakes on the joiner's word, not on the clock), so the two
    // sleepers waited for below are this case's; a stale one counted instead let the clock move before the stopping
    // side had read it, and that stop then waited for a deadline nobody moved the clock to.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    LogCapture logs;
    const platform::Instant asked = clock->now();
    auto handle = running_capture(c.ends_after);
    auto guard = handle->guard;
    LateResult late;
    auto stopping = std::async(std::launch::async, [&, h = std::move(handle)]() mutable {
      return stop_capture_with_limit(std::move(h), capture_stop_limit, late.waiter(guard));
    });
    clock->wait_for_sleepers(2);  // the capture thread and the stopping side
    clock->advance(std::min<platform::Duration>(c.ends_after, capture_stop_limit));
    const CaptureStop stop = stopping.get();
    EXPECT_EQ(stop.detached, c.ends_after > capture_stop_limit);
    if (c.stuck) {
      clock->wait_for_sleepers(2);  // the capture thread and the watchdog
      clock->advance(asked + capture_stop_watch_bound - clock->now());
      ASSERT_TRUE(eventually([&] { return logs.contains("did not finish within its bound"); }));
    }
    if (stop.detached) {
      clock->advance(asked + c.ends_after - clock->now());
      ASSERT_TRUE(late.promise.get_future().get().has_value());
    }
    ASSERT_TRUE(eventually([&] { return !c.stuck || logs.contains("capture stop finished late"); }));
    ASSERT_TRUE(eventually([&] {
      std::size_t n = 0;
      for (const auto& record : logs.records()) n += record.message == "capture stop step";
      return n >= c.steps.size();
    }));
    std::vector<std::string> steps;
    std::vector<std::vector<std::pair<std::string, std::string>>> watchdog;
    for (const auto& record : logs.records()) {
      if (record.message == "capture stop step") {
        ASSERT_EQ(record.fields.size(), 2u);
        steps.push_back(record.fields[0].second + " " + record.fields[1].second);
      } else if (record.message.starts_with("capture stop did not finish") ||
                 record.message == "capture stop finished late") {
        watchdog.push_back(record.fields);
      }
    }
    // The joiner and the stopping side race for the last two lines of a stop that ended in time.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(steps), sorted(c.steps));
    if (c.stuck) {
      using Fields = std::vector<std::pair<std::string, std::string>>;
      ASSERT_EQ(watchdog.size(), 2u);
      EXPECT_EQ(watchdog[0], (Fields{{"bound_ms", "30000"},
                                     {"step", "timed out; the late result goes to its waiter"},
                                     {"elapsed_ms", "30000"}}));
      EXPECT_EQ(watchdog[1], (Fields{{"step", "capture thread joined"}, {"elapsed_ms", "45000"}}));
    } else {
      EXPECT_TRUE(watchdog.empty());
    }
  }
}

TEST_F(CaptureStopTest, ReleasingAHandleNeverBlocksAndDiscardsOnceTheThreadEnds) {
  auto handle = running_capture(5s);
  auto guard = handle->guard;
  auto stop = handle->stop;
  handle.reset();  // on this thread: a blocking release would never return, the clock does not move
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(std::filesystem::exists(final_path()));
  clock->wait_for_sleepers(1);
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return guard->discarded.load(); }));
  EXPECT_FALSE(std::filesystem::exists(final_path()));
  EXPECT_EQ(removals(final_path()), 1u);
}

}  // namespace
}  // namespace murmia::capture
