// Reserving bare audio names for the removers: all or nothing, given back however the holder ends.
#include <gtest/gtest.h>

#include "app/history/audio_names_in_use.h"
#include "app/session/session_fixture.h"

namespace murmia::app_history {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using session::testing::SessionTest;

class AudioNamesInUseTest : public SessionTest {
 protected:
  std::set<std::string> held() { return ctx->aux().audio_files_in_use(); }
};

TEST_F(AudioNamesInUseTest, AllOrNothingAndGivenBackOnEveryEnd) {
  auto first = reserve_audio_names(*ctx, {"a.wav", "a.wav.tmp", "a.wav"});
  ASSERT_TRUE(first);
  EXPECT_EQ(held(), (std::set<std::string>{"a.wav", "a.wav.tmp"}));

  // One name held by another: nothing of the second set is put in.
  EXPECT_FALSE(reserve_audio_names(*ctx, {"b.wav", "a.wav.tmp"}));
  EXPECT_EQ(held(), (std::set<std::string>{"a.wav", "a.wav.tmp"}));

  {
    auto second = reserve_audio_names(*ctx, {"b.wav"});
    ASSERT_TRUE(second);
    // A moved-from holder gives nothing back; the new one gives its names back once.
    AudioNamesInUse moved = std::move(*second);
    second.reset();
    EXPECT_TRUE(held().contains("b.wav"));
  }
  EXPECT_EQ(held(), (std::set<std::string>{"a.wav", "a.wav.tmp"}));

  first->release();
  EXPECT_TRUE(held().empty());
  first.reset();
  EXPECT_TRUE(held().empty());
}

}  // namespace
}  // namespace murmia::app_history
