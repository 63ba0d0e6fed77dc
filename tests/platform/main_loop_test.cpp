// The main loop's thread serves its tasks, its timers and the desktop's messages for its windows, on the real clock
// and on the manual one, and a quit message from the desktop is the desktop's own exit request.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/desktop_messages.h"
#include "platform/main_loop.h"
#include "platform/thread.h"
#include "support/clock_scope.h"
#include "support/eventually.h"
#include "support/test_window.h"

namespace murmia::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestWindow;

// What ran where, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    entries.emplace_back(std::move(what), current_thread_number());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
};

// Runs `steps` on another thread while `loop` runs on this one; a step whose wait never ends quits the loop with
// -1, so a loop that does not wake fails the test instead of hanging it.
int run_with(MainLoop& loop, const std::function<bool()>& steps) {
  std::thread driver([&] {
    if (!steps()) (void)loop.post([&] { loop.quit(-1); });
  });
  const int code = loop.run();
  driver.join();
  return code;
}

TEST(MainLoopDesktopTest, TasksTimersAndWindowMessagesAllRunOnTheLoopThreadAndEachWakesAnIdleLoop) {
  MainLoop loop;
  TestWindow window(loop);
  Journal journal;
  const std::uint64_t loop_thread = current_thread_number();
  const int code = run_with(loop, [&] {
    // Each step comes while the loop sleeps with nothing to do, and must wake it.
    if (!loop.post([&] { journal.add("task"); })) return false;
    if (!eventually([&] { return journal.size() == 1; })) return false;
    if (!window.post(41)) return false;
    if (!eventually([&] { return window.received().size() == 1; })) return false;
    loop.add_timer(0ms, 0ms, [&] { journal.add("timer"); });
    if (!eventually([&] { return journal.size() == 2; })) return false;
    if (!window.post(42)) return false;
    if (!eventually([&] { return window.received().size() == 2; })) return false;
    return loop.post([&] { loop.quit(7); }).has_value();
  });
  ASSERT_EQ(code, 7);
  ASSERT_EQ(journal.entries.size(), 2u);
  EXPECT_EQ(journal.entries[0], std::pair(std::string("task"), loop_thread));
  EXPECT_EQ(journal.entries[1], std::pair(std::string("timer"), loop_thread));
  const auto received = window.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].value, 41);
  EXPECT_EQ(received[1].value, 42);
  for (const auto& r : received) EXPECT_EQ(r.thread, loop_thread);
}

TEST(MainLoopDesktopTest, OnTheManualClockTimersWaitForTheClockWhileWindowMessagesStillArrive) {
  testing::ClockScope<ManualClock> clock;
  MainLoop loop;
  TestWindow window(loop);
  Journal journal;
  loop.add_timer(10s, 0ms, [&] { journal.add("timer"); });
  const int code = run_with(loop, [&] {
    if (!window.post(1)) return false;
    if (!eventually([&] { return window.received().size() == 1; })) return false;
    if (journal.size() != 0) return false;  // the clock has not moved
    clock->advance(9s);
    if (!window.post(2)) return false;
    if (!eventually([&] { return window.received().size() == 2; })) return false;
    if (journal.size() != 0) return false;
    clock->advance(1s);
    if (!eventually([&] { return journal.size() == 1; })) return false;
    return loop.post([&] { loop.quit(3); }).has_value();
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_EQ(window.received().size(), 2u);
}

TEST(MainLoopDesktopTest, PumpUntilAlsoDeliversWindowMessages) {
  MainLoop loop;
  TestWindow window(loop);
  std::thread poster([&] { (void)window.post(5); });
  const bool seen = loop.pump_until([&] { return window.received().size() == 1; }, Instant::max());
  poster.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(window.received()[0].thread, current_thread_number());
}

TEST(MainLoopDesktopTest, TheDesktopsQuitMessageGoesToTheLoopsQuitHandlerOrEndsABareLoop) {
  if (!testing::desktop_has_quit_message()) GTEST_SKIP() << "the simulated desktop has no quit message of its own";
  // The application's handler (App::run installs one) decides; here the first quit is held back, as the program
  // does while it finishes its work, and the second ends the loop.
  MainLoop loop;
  int handled = 0;
  detail::set_desktop_quit_handler(loop, [&] {
    if (++handled == 1) {
      testing::post_desktop_quit();
    } else {
      loop.quit(4);
    }
  });
  ASSERT_TRUE(loop.post([] { testing::post_desktop_quit(); }).has_value());
  EXPECT_EQ(loop.run(), 4);
  EXPECT_EQ(handled, 2);
  detail::set_desktop_quit_handler(loop, nullptr);

  MainLoop bare;
  ASSERT_TRUE(bare.post([] { testing::post_desktop_quit(); }).has_value());
  EXPECT_EQ(bare.run(), 0);
}

}  // namespace
}  // namespace murmia::platform
