// The attempt loop against the stand-in, with the back-off on the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/hang_guard.h"
#include "platform/testing/manual_clock.h"
#include "support/stand_in/provider_stand_in.h"
#include "support/temp_dir.h"
#include "transcription/attempt_loop.h"

namespace murmia::transcription {
namespace {

using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::RecordedRequest;
using testing::StandInConnection;
using testing::StandInResponse;

class AttemptLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_clock(clock);
    testing::write_file(audio, "RIFF....WAVE");
    http::HttpClientOptions options;
    options.ca_file = testing::TestCertificates::get().ca_file;
    client = *http::HttpClient::build(options);
  }
  void TearDown() override { platform::install_clock(nullptr); }

  // Builds a fresh request for each attempt, with the timeout the loop hands in. The base URL is
  // copied, but the fixture is held through `this` and the server must still be running at each
  // call.
  AttemptFn attempt_on(const ProviderStandIn& server) {
    return [this, base = server.base_url()](Duration timeout) {
      TranscriptionRequest r;
      r.request_timeout = timeout;
      r.client = &*client;
      r.base_url = base;
      r.api_key = "k";
      r.model = "m";
      r.audio_path = audio;
      // The same signal goes to the loop, so one cancel reaches both a request under way and a
      // back-off.
      return send_transcription_request(r, &cancel);
    };
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  testing::TempDir dir;
  std::filesystem::path audio = dir / "a.wav";
  std::optional<http::HttpClient> client;
  platform::CancelSignal cancel;
};

TEST_F(AttemptLoop, RetriesAfterTheProvidersDelayThenSucceeds) {
  std::atomic<int> calls{0};
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) {
    if (calls++ == 0) return StandInResponse{503, {{"Retry-After", "2"}}, "{}"};
    return StandInResponse{200, {}, R"({"text":"ok"})"};
  });
  auto policy = RetryPolicy::start(settings::RetrySettings{}, clock->now());
  std::vector<RetryDecision> planned;
  std::vector<std::uint32_t> started;
  AttemptLoopHooks hooks;
  hooks.attempt_started = [&](std::uint32_t n, Duration) { started.push_back(n); };
  hooks.retry_planned = [&](const RetryDecision& d) { planned.push_back(d); };
  std::optional<Result<TranscriptionResult>> result;
  std::thread loop([&] { result = run_transcription_attempts(policy, 4s, cancel, attempt_on(server), hooks); });
  // The loop must be asleep before the clock moves. An earlier advance would be over before the
  // wait began, and the loop would then sleep for two seconds that never come.
  clock->wait_for_sleepers(1);
  clock->advance(2s);
  loop.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "ok");
  // The vectors need no lock: the loop's thread fills them and they are read only after join.
  EXPECT_EQ(started, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].attempt, 1u);
  EXPECT_EQ(planned[0].delay, 2s);
}

TEST_F(AttemptLoop, AnAnswerHeadCutShortIsTriedAgain) {
  std::atomic<int> calls{0};
  // The return type is spelled out because the branches return different types; nullopt says that
  // the handler has written its answer itself.
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection& conn) -> std::optional<StandInResponse> {
    if (calls++ == 0) {
      // A status line without the blank line that ends the head, followed by an orderly close: the
      // client has a 200 but no complete answer.
      conn.write_raw("HTTP/1.1 200 OK\r\n");
      conn.close_notify();
      return std::nullopt;
    }
    return StandInResponse{200, {}, R"({"text":"ok"})"};
  });
  auto policy = RetryPolicy::start(settings::RetrySettings{}, clock->now());
  std::vector<RetryDecision> planned;
  std::atomic<bool> retry_planned{false};
  std::atomic<bool> loop_over{false};
  AttemptLoopHooks hooks;
  hooks.retry_planned = [&](const RetryDecision& d) {
    // Stored before the flag is set, so that once the test sees the flag it can read planned[0]
    // while the loop's thread is still running.
    planned.push_back(d);
    retry_planned = true;
  };
  std::optional<Result<TranscriptionResult>> result;
  std::thread loop([&] {
    result = run_transcription_attempts(policy, 4s, cancel, attempt_on(server), hooks);
    loop_over = true;
  });
  // A loop that gives up after the first attempt never sleeps: wait (real time, bounded) for either outcome.
  const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
  while (!retry_planned && !loop_over && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  if (retry_planned) {
    clock->wait_for_sleepers(1);
    // No Retry-After was sent, so the loop chose the delay; advancing by the planned value keeps
    // the test independent of its length.
    clock->advance(planned[0].delay);
  }
  loop.join();
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].attempt, 1u);
  // The message is built only when there is an error to read, as the success case has none.
  ASSERT_TRUE(result && *result) << (result && !*result ? error_kind_message(result->error()) : "");
  EXPECT_EQ((*result)->text, "ok");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(AttemptLoop, ACancelDuringALongBackOffAnswersCancelledAtOnce) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection&) {
    return StandInResponse{429, {{"Retry-After", "600"}}, "{}"};
  });
  auto policy = RetryPolicy::start(settings::RetrySettings{}, clock->now());
  std::atomic<bool> waiting{false};
  AttemptLoopHooks hooks;
  hooks.retry_planned = [&](const RetryDecision& d) {
    EXPECT_EQ(d.delay, 600s);
    waiting = true;
  };
  std::optional<Result<TranscriptionResult>> result;
  std::thread loop([&] { result = run_transcription_attempts(policy, 4s, cancel, attempt_on(server), hooks); });
  clock->wait_for_sleepers(1);
  // The hook runs before the sleep, so a sleeper on the clock means that the delay has been
  // planned.
  ASSERT_TRUE(waiting.load());
  cancel.cancel();  // the manual clock never moved: the back-off is still running
  loop.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), AppError(ErrorKind::Cancelled));
  // The cancel must end the loop, not merely cut the wait short and start a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AttemptLoop, ANonRetryableFailureEndsAtOnce) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection&) { return StandInResponse{401, {}, "{}"}; });
  auto policy = RetryPolicy::start(settings::RetrySettings{}, clock->now());
  // Runs on the test's own thread, as no wait is expected; a retry would block here on a clock
  // that nobody advances. The loop counts in the caller's policy, which is how the single attempt
  // shows below.
  const auto result = run_transcription_attempts(policy, 4s, cancel, attempt_on(server));
  EXPECT_EQ(result.error(), AppError(ErrorKind::InvalidApiKey));
  EXPECT_EQ(policy.attempts, 1u);
}

}  // namespace
}  // namespace murmia::transcription
