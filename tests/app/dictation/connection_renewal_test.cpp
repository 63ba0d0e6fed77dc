// A recording that runs on keeps the provider's connection warm: its watcher renews the OpenRouter warm-up once
// every renewal period of the manual clock while the session records, and never for a provider without a warm-up
// or once the recording has stopped. The stand-in sees the renewals, in order, on the one connection they keep.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dictation/dictation_control.h"
#include "pipeline_fixture.h"
#include "platform/testing/manual_clock.h"
#include "support/clock_scope.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

class ConnectionRenewalTest : public PipelineTest {
 protected:
  // The requests the stand-in has seen once everything spawned so far has ended.
  std::vector<RecordedRequest> settled_requests() {
    platform::Runtime::global().drain();
    return server.requests();
  }
};

TEST_F(ConnectionRenewalTest, ARecordingRenewsTheWarmUpEachPeriodUntilItStops) {
  struct Case {
    const char* name;
    settings::TranscriptionProvider provider;
    bool renews;
  };
  const Case cases[] = {
      {"openrouter", settings::TranscriptionProvider::openrouter, true},
      {"openai has no warm-up", settings::TranscriptionProvider::openai, false},
  };
  const auto period = std::chrono::duration_cast<std::chrono::seconds>(prewarm_renewal_period);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change_settings([&](settings::AppSettings& s) { s.transcription_provider = c.provider; });
    murmia::testing::ClockScope<platform::ManualClock> clock;
    const std::size_t before = settled_requests().size();
    const std::uint64_t generation = ctx->dictation().advance_session_generation();
    *ctx->session().lock() = session::state::Recording{};
    std::thread watcher([this, generation] { run_auto_stop_watcher(app, generation); });
    clock->wait_for_sleepers_past_now(1);
    // Moves the clock a second at a time up to `t` after the start, the watcher looking at each second.
    std::chrono::seconds now{0};
    auto advance_to = [&](std::chrono::seconds t) {
      for (; now < t; ++now) {
        clock->advance(std::chrono::seconds(1));
        clock->wait_for_sleepers_past_now(1);
      }
    };
    auto renewals = [&] { return settled_requests().size() - before; };

    advance_to(period - std::chrono::seconds(1));
    EXPECT_EQ(renewals(), 0u) << "the start's own warm-up is fresh";
    advance_to(period);
    EXPECT_EQ(renewals(), c.renews ? 1u : 0u);
    advance_to(2 * period - std::chrono::seconds(1));
    EXPECT_EQ(renewals(), c.renews ? 1u : 0u);
    advance_to(2 * period);
    EXPECT_EQ(renewals(), c.renews ? 2u : 0u);

    // The stop ends the watcher; no renewal follows.
    *ctx->session().lock() = session::state::StoppingRecording{};
    clock->advance(std::chrono::seconds(1));
    watcher.join();
    clock->advance(3 * period);
    EXPECT_EQ(renewals(), c.renews ? 2u : 0u);

    const auto requests = settled_requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "HEAD");
      EXPECT_EQ(requests[i].target, "/api/v1/models");
      EXPECT_EQ(requests[i].connection, requests[before].connection) << "the renewal keeps the one connection";
    }
    *ctx->session().lock() = session::state::Idle{};
  }
}

// A recording still starting (its capture not yet ready) has had no warm-up of its own to renew.
TEST_F(ConnectionRenewalTest, NoRenewalBeforeTheRecordingRuns) {
  change_settings(
      [](settings::AppSettings& s) { s.transcription_provider = settings::TranscriptionProvider::openrouter; });
  murmia::testing::ClockScope<platform::ManualClock> clock;
  const std::size_t before = settled_requests().size();
  const std::uint64_t generation = ctx->dictation().advance_session_generation();
  *ctx->session().lock() = session::state::StartingRecording{};
  std::thread watcher([this, generation] { run_auto_stop_watcher(app, generation); });
  clock->wait_for_sleepers_past_now(1);
  for (int i = 0; i < 3; ++i) {
    clock->advance(prewarm_renewal_period);
    clock->wait_for_sleepers_past_now(1);
  }
  EXPECT_EQ(settled_requests().size(), before);
  ctx->dictation().advance_session_generation();  // the start is over: the watcher ends
  clock->advance(std::chrono::seconds(1));
  watcher.join();
}

}  // namespace
}  // namespace murmia::dictation::testing
