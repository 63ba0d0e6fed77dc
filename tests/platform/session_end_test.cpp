// The end of the user's session as the desktop asks every program about it: the watch is told at the first
// question, once, the answer never holds the session up, and a cancelled end does nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/quit_signals.h"
#include "platform/test_desk.h"

namespace {

namespace platform = murmia::platform;
namespace test_desk = murmia::platform::test_desk;

TEST(SessionEnd, TheFirstQuestionTellsTheWatchOnceAndACancelledEndDoesNothingMore) {
  std::atomic<int> told{0};
  platform::watch_session_end([&] { ++told; });
  EXPECT_EQ(told.load(), 0);
  EXPECT_EQ(test_desk::query_end_session(), std::optional<bool>(true));
  EXPECT_EQ(told.load(), 1);
  // The log-off was cancelled, then asked for again: the exit already began, and the answer stays yes.
  EXPECT_TRUE(test_desk::cancel_end_session());
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(test_desk::query_end_session(), std::optional<bool>(true));
  EXPECT_EQ(told.load(), 1);

  // A new watch is told afresh, and the old one no more.
  std::atomic<int> renewed{0};
  platform::watch_session_end([&] { ++renewed; });
  EXPECT_EQ(test_desk::query_end_session(), std::optional<bool>(true));
  EXPECT_EQ(renewed.load(), 1);
  EXPECT_EQ(told.load(), 1);
  platform::watch_session_end({});
}

}  // namespace
