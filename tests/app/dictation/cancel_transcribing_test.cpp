// A cancel that lands while the provider stand-in holds the transcription request: the request is abandoned, Idle
// is published, the row and its audio go (or, with a file held open, one retry thread finishes the job), and
// nothing is typed.
#include <gtest/gtest.h>

#include "app/dictation/cancel.h"
#include "pipeline_fixture.h"
#include "support/eventually.h"
#include "support/fault_fs_scope.h"

namespace murmia::dictation {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using murmia::testing::eventually;
using murmia::testing::FaultFsScope;
using session::testing::recording_id;
using testing::PipelineTest;
using testing::StandInConnection;

TEST_F(PipelineTest, ACancelWhileTheProviderHoldsTheRequestAbandonsItAndDeletesTheDictation) {
  // No stop cue: it would still be playing when the test program ends.
  change_settings([](settings::AppSettings& s) { s.notifications = false; });
  for (const bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "a file held open" : "plain");
    events->clear();
    on_request = [](const testing::RecordedRequest&, StandInConnection& c) { c.stall(); };
    const std::size_t requests_before = server.requests().size();
    const std::uint64_t generation = start_dictation();
    post_capture_stop_result(app, outcome_of(1500), generation, RecordingId(session::testing::recording_id));
    ASSERT_TRUE(pump([&] {
      return server.requests().size() == requests_before + 1 &&
             std::holds_alternative<session::state::Transcribing>(session::read_session_state(*ctx));
    }));

    std::optional<FaultFsScope> fs;
    if (held_open) {
      fs.emplace();
      (*fs)->hold_open(audio(".raw.wav"));
    }
    cancel_session(app, cancel_request::Unconditional{});
    // The stand-in never answers, so the pipeline can only end by abandoning the request.
    ASSERT_TRUE(pump([&] { return rests() && !ctx->recordings().transcriptions_running(); }));
    platform::Runtime::global().drain();
    loop.drain();

    EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
    EXPECT_EQ(states().back(), "idle");
    EXPECT_EQ(ctx->dictation().active_recording_id(), std::nullopt);
    EXPECT_TRUE(typed().empty());
    for (const auto& s : states()) EXPECT_NE(s, "completed");
    if (held_open) {
      // The tombstone stays with its audio until the one retry thread gets the file.
      EXPECT_EQ(ctx->recordings().cleanup_retry_ids()->ids(), std::set<RecordingId>{RecordingId(recording_id)});
      ASSERT_TRUE(row().has_value());
      EXPECT_EQ(row()->last_error_code, "Cancelled");
      (*fs)->let_go(audio(".raw.wav"));
      ASSERT_TRUE(eventually([&] { return ctx->recordings().cleanup_retry_ids()->empty(); }));
    }
    EXPECT_FALSE(row().has_value());
    EXPECT_FALSE(std::filesystem::exists(audio(".raw.wav")));
    EXPECT_FALSE(std::filesystem::exists(audio(".processed.wav")));
    fs.reset();
  }
}

}  // namespace
}  // namespace murmia::dictation
