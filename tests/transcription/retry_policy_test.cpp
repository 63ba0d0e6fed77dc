// Attempt time-outs, back-off delays, Retry-After forms and the cancellable wait.
#include "transcription/retry_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/openai_cost.h"
#include "platform/testing/manual_clock.h"
#include "transcription/transcription_request.h"

namespace murmia::transcription {
namespace {

using namespace std::chrono_literals;

// A fixed start that is passed in by hand. The policy functions take the current time as an
// argument, so the tests of time-outs and delays need no clock and never wait.
const Instant t0{std::chrono::seconds(1000)};

// Additional retries come on top of the first attempt, so retry(1) allows two attempts. The total
// of one hour keeps the deadline out of the way unless a test moves the time close to it.
settings::RetrySettings retry(std::uint32_t additional, bool automatic = true) {
  settings::RetrySettings s;
  s.automatic_retries = automatic;
  s.additional_retries = additional;
  s.request_timeout_ms = 20'000;
  s.initial_retry_delay_ms = 500;
  s.max_retry_delay_ms = 3'000;
  s.total_operation_timeout_ms = 3'600'000;
  return s;
}

// Builds a failure that may be retried, with an optional wait asked for by the server. The
// retryable flag has to be set here because a default TranscriptionError is final, which the key
// failure further down relies on.
TranscriptionError retryable_failure(std::optional<Duration> retry_after = std::nullopt) {
  TranscriptionError e;
  e.error = AppError(ErrorKind::ProviderUnavailable);
  e.retryable = true;
  e.retry_after = retry_after;
  return e;
}

TEST(AttemptTimeout, ScalesWithAudioAndStaysInsideItsBounds) {
  struct Case {
    Duration audio;
    Duration expected;
  };
  // The expected values follow 20 s plus 2.5 times the audio length: 10 s gives 45 s and 60 s
  // gives 170 s. 400 s would give 1020 s and is cut to 900 s. Empty and negative lengths stay at
  // 20 s.
  for (const auto& c : std::vector<Case>{{10s, 45s}, {60s, 170s}, {400s, 900s}, {0s, 20s}, {-5s, 20s}}) {
    // Starting an attempt counts it in the policy, so each case needs a new policy to be attempt
    // number one.
    auto policy = RetryPolicy::start(retry(3), t0);
    const auto plan = begin_transcription_attempt(policy, t0, c.audio);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->attempt, 1u);
    EXPECT_EQ(plan->timeout, c.expected) << c.audio.count();
  }
  auto policy = RetryPolicy::start(retry(3), t0);
  // With 30 s left before the deadline the remaining time wins over the 900 s that the audio would
  // allow.
  EXPECT_EQ(begin_transcription_attempt(policy, policy.deadline - 30s, 400s)->timeout, 30s);
  // A request time-out above the scaled one wins.
  auto s = retry(3);
  // 10 s of audio would scale to 45 s, so the 100 s setting is used as it is; the larger value is
  // taken, and the two are not added.
  s.request_timeout_ms = 100'000;
  auto longer = RetryPolicy::start(s, t0);
  EXPECT_EQ(begin_transcription_attempt(longer, t0, 10s)->timeout, 100s);
}

TEST(AttemptTimeout, DeadlineAndAttemptCountEndTheOperation) {
  auto policy = RetryPolicy::start(retry(1), t0);
  EXPECT_TRUE(begin_transcription_attempt(policy, t0, 1s));
  EXPECT_TRUE(begin_transcription_attempt(policy, t0, 1s));
  // Running out of attempts is reported with the same error as running out of time. The refused
  // call is not counted, so the counter stays at two.
  EXPECT_EQ(begin_transcription_attempt(policy, t0, 1s).error(), AppError(ErrorKind::RetryDeadlineExceeded));
  EXPECT_EQ(policy.attempts, 2u);

  auto late = RetryPolicy::start(retry(3), t0);
  // A start exactly at the deadline is already too late, and it uses up no attempt.
  EXPECT_EQ(begin_transcription_attempt(late, late.deadline, 1s).error(), AppError(ErrorKind::RetryDeadlineExceeded));
  EXPECT_EQ(late.attempts, 0u);
}

TEST(RetryDelay, ExponentialWithMarginCappedAtTheMaximum) {
  auto s = retry(10);
  auto policy = RetryPolicy::start(s, t0);
  // Each delay is the doubled base plus 8 percent: 500 ms gives 540, 1000 gives 1080 and 2000
  // gives 2160. The fourth would be 4320 ms and is cut to 3000, so the cap applies after the
  // margin.
  const std::vector<Duration> expected = {540ms, 1080ms, 2160ms, 3000ms, 3000ms, 3000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The delay is computed from the number of attempts begun, so each round has to begin one
    // before it asks for the next wait.
    ASSERT_TRUE(begin_transcription_attempt(policy, t0, 1s));
    const auto d = next_retry_delay(policy, retryable_failure(), t0);
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->attempt, i + 1);
    EXPECT_EQ(d->delay, expected[i]) << i;
  }
}

TEST(RetryDelay, EndsWithTheLastErrorOrTheDeadline) {
  // Out of attempts: the failure's own error.
  auto policy = RetryPolicy::start(retry(3), t0);
  // Three additional retries make four attempts; after the fourth there is nothing left to wait
  // for, and the caller gets the real failure.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(begin_transcription_attempt(policy, t0, 1s));
  EXPECT_EQ(next_retry_delay(policy, retryable_failure(), t0).error(), AppError(ErrorKind::ProviderUnavailable));

  // No automatic retries: exactly one attempt.
  auto single = RetryPolicy::start(retry(3, false), t0);
  // With automatic retries off, the three additional ones in the settings do not count.
  ASSERT_TRUE(begin_transcription_attempt(single, t0, 1s));
  EXPECT_EQ(next_retry_delay(single, retryable_failure(), t0).error(), AppError(ErrorKind::ProviderUnavailable));
  EXPECT_FALSE(begin_transcription_attempt(single, t0, 1s));

  // Not retryable: at once.
  auto p = RetryPolicy::start(retry(3), t0);
  ASSERT_TRUE(begin_transcription_attempt(p, t0, 1s));
  TranscriptionError key;
  key.error = AppError(ErrorKind::InvalidApiKey);
  EXPECT_EQ(next_retry_delay(p, key, t0).error(), key.error);

  // Retry-After lengthens the wait, is not capped, and must end before the deadline.
  EXPECT_EQ(next_retry_delay(p, retryable_failure(10s), t0)->delay, 10s);
  // The longer of the two waits is used: 100 ms is below the back-off of 540 ms, while the 10 s
  // above pass even the 3 s maximum. Asking does not advance the policy, so repeated calls see the
  // same first attempt.
  EXPECT_EQ(next_retry_delay(p, retryable_failure(100ms), t0)->delay, 540ms);
  // A wait of 10 s with 8 s left would end after the deadline, so the operation ends now instead
  // of sleeping in vain.
  EXPECT_EQ(next_retry_delay(p, retryable_failure(10s), p.deadline - 8s).error(),
            AppError(ErrorKind::RetryDeadlineExceeded));
  EXPECT_EQ(next_retry_delay(p, retryable_failure(), p.deadline).error(), AppError(ErrorKind::RetryDeadlineExceeded));
}

TEST(RetryDelay, ShortAfterAHandshakeEof) {
  auto s = retry(3);
  s.initial_retry_delay_ms = 2'000;
  auto policy = RetryPolicy::start(s, t0);
  ASSERT_TRUE(begin_transcription_attempt(policy, t0, 1s));
  TranscriptionError eof;
  eof.error =
      AppError(ErrorKind::ConnectionFailed, "error sending request: error trying to connect: tls handshake eof");
  eof.retryable = true;
  // The ordinary back-off from 2 s would be 2160 ms. A handshake that ended early, recognised by
  // its text, gets 86.4 ms instead, which is 80 ms with the same 8 percent margin.
  EXPECT_EQ(next_retry_delay(policy, eof, t0)->delay, 86'400'000ns);
  eof.retry_after = 1s;
  // A longer wait asked for by the server also wins over the short delay.
  EXPECT_EQ(next_retry_delay(policy, eof, t0)->delay, 1s);
}

TEST(RetryDelay, HugeSettingsSaturateInsteadOfOverflowing) {
  settings::RetrySettings s = retry(200);
  s.initial_retry_delay_ms = UINT64_MAX;
  s.max_retry_delay_ms = UINT64_MAX;
  s.total_operation_timeout_ms = UINT64_MAX;
  s.request_timeout_ms = UINT64_MAX;
  auto policy = RetryPolicy::start(s, t0);
  // The sum of start and total time stops at the largest instant. Wrapped around, the deadline
  // would lie in the past and no attempt could begin.
  EXPECT_EQ(policy.deadline, Instant::max());
  const auto plan = begin_transcription_attempt(policy, t0, Duration::max());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->timeout, 900s);
  // Start plus wait also stops at the largest instant, which equals the deadline. A wait has to
  // end before the deadline, so equality is refused.
  const auto d = next_retry_delay(policy, retryable_failure(Duration::max()), t0);
  // The largest wait does not end before the largest deadline.
  EXPECT_EQ(d.error(), AppError(ErrorKind::RetryDeadlineExceeded));
  EXPECT_EQ(next_retry_delay(policy, retryable_failure(), t0).error(), AppError(ErrorKind::RetryDeadlineExceeded));
  EXPECT_EQ(saturating_ms(UINT64_MAX), Duration::max());
  EXPECT_EQ(saturating_seconds(1e300), Duration::max());
  EXPECT_EQ(saturating_seconds(-1.0), Duration::zero());
}

TEST(RetryAfter, AcceptsSecondsAndTheThreeDateForms) {
  // The dates ending in 08:49:47 below lie 10 s after this moment.
  const platform::SystemTime now{std::chrono::seconds(784111777)};  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::optional<std::string> value;
    std::optional<Duration> expected;
  };
  // A date just past gives a wait of zero, but one before 1970 or an impossible day gives none.
  // Blanks around a number and a leading plus are accepted; a minus, a fraction or a control
  // character is not. The largest 64-bit number is valid and saturates, while one more is
  // rejected.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"7", 7s},
      {"  +7\t", 7s},
      {"-7", std::nullopt},
      {"7.5", std::nullopt},
      {"soon", std::nullopt},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"18446744073709551615", Duration::max()},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun Nov  6 08:49:47 1994", 10s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"Sat, 06 Nov 1960 08:49:00 GMT", std::nullopt},
      {"Sun, 31 Feb 1995 08:49:00 GMT", std::nullopt},
      {"7\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    // The view refers to the string inside the case, which outlives the call.
    EXPECT_EQ(parse_retry_after(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, now), c.expected);
  }
  // Two-digit years of the obsolete form: 00-69 are 20xx.
  const platform::SystemTime y2000{std::chrono::seconds(946684800)};  // 2000-01-01
  EXPECT_EQ(parse_retry_after("Saturday, 01-Jan-00 00:00:05 GMT", y2000), 5s);
}

TEST(OpenAiEstimate, OnlyADurationUsageOfTheOpenAiModel) {
  const auto usage = [](const char* json) { return nlohmann::json::parse(json); };
  struct Case {
    std::string model;
    std::string usage;
    std::optional<double> cost;
  };
  // 60 s cost 0.0045, which is 0.000075 per second. Zero seconds are a known cost of 0.0, unlike a
  // negative, missing or non-numeric length, which gives no estimate. Another usage type or
  // another model gives none either.
  const std::vector<Case> cases = {
      {"gpt-transcribe", R"({"type":"duration","seconds":60})", 0.0045},
      {"gpt-transcribe", R"({"seconds":0,"type":"duration"})", 0.0},
      {"gpt-transcribe", R"({"type":"duration","seconds":-1})", std::nullopt},
      {"gpt-transcribe", R"({"type":"duration","seconds":"60"})", std::nullopt},
      {"gpt-transcribe", R"({"type":"duration"})", std::nullopt},
      {"gpt-transcribe", R"({"type":"tokens","seconds":60})", std::nullopt},
      {"gpt-transcribe", R"([60])", std::nullopt},
      {"whisper-1", R"({"type":"duration","seconds":60})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cost = estimate_openai_cost(c.model, usage(c.usage.c_str()));
    // Stops the test on a mismatch, since the comparison below reads both values.
    ASSERT_EQ(cost.has_value(), c.cost.has_value()) << c.usage;
    if (cost) {
      EXPECT_DOUBLE_EQ(*cost, *c.cost) << c.usage;
    }
  }
}

// Installs a manual clock, so time in these tests moves only through advance and a 3 s back-off
// takes no real time.
class CancelWait : public ::testing::Test {
 protected:
  void SetUp() override { platform::install_clock(clock); }
  void TearDown() override { platform::install_clock(nullptr); }
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_F(CancelWait, ACancelEndsTheBackOffAtOnce) {
  platform::CancelSignal cancel;
  // The value -1 stands for "not returned yet", 1 for cancelled and 0 for a wait that ran its full
  // time.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = sleep_unless_cancelled(3s, cancel) ? 1 : 0; });
  // The waiter must be asleep before the clock moves. Otherwise it could start its 3 s after the
  // advance, and the checks below would depend on thread timing.
  clock->wait_for_sleepers(1);
  clock->advance(1s);
  EXPECT_EQ(result.load(), -1);  // still waiting: 2 s of the back-off are left
  // The clock is not moved again, so only the cancel can let the join return.
  cancel.cancel();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(CancelWait, TheTimerEndsAnUncancelledWait) {
  platform::CancelSignal cancel;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = sleep_unless_cancelled(3s, cancel) ? 1 : 0; });
  clock->wait_for_sleepers(1);
  clock->advance(3s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  cancel.cancel();
  // The signal is already cancelled, so this returns without sleeping. Nobody advances the clock
  // any more, and a real wait would hang here.
  EXPECT_TRUE(sleep_unless_cancelled(3s, cancel));
}

// The flag's owner goes away without cancelling (a new dictation replaced the pipeline's flag, the exit dropped
// it): no cancel can come any more, so the back-off and the wait for a cancel both end as cancelled, and a
// request racing the flag is woken through its callback.
TEST_F(CancelWait, DroppingTheFlagsOwnerEndsEveryWaitAsCancelled) {
  // The optional lets the test end the owner's life at a chosen point while the signal and the
  // threads live on.
  std::optional<platform::CancelOwner> owner(std::in_place);
  const platform::CancelSignal flag = owner->signal();
  std::atomic<int> backed_off{-1};
  std::atomic<bool> waited{false};
  std::atomic<int> woken{0};
  (void)flag.on_cancel([&] { ++woken; });
  std::thread back_off([&, flag] { backed_off = sleep_unless_cancelled(3s, flag) ? 1 : 0; });
  std::thread waiter([&, flag] {
    wait_for_cancellation(flag);
    waited = true;
  });
  // Waits for both threads, the back-off and the wait without a time limit, so that neither can
  // miss the end of the owner.
  clock->wait_for_sleepers(2);
  clock->advance(1s);
  EXPECT_EQ(backed_off.load(), -1);
  // Moving the owner is not its end.
  platform::CancelOwner moved = std::move(*owner);
  // Destroys the emptied owner. The flag must not notice, because ownership has passed to the new
  // object.
  owner.reset();
  EXPECT_FALSE(flag.is_owner_gone());
  { auto gone = std::move(moved); }
  // Only 1 s of the 3 s has passed on the clock, so these joins return only because the last owner
  // was destroyed just above.
  back_off.join();
  waiter.join();
  EXPECT_EQ(backed_off.load(), 1);
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(flag.is_owner_gone());
  EXPECT_FALSE(flag.is_cancelled()) << "nobody cancelled";
  EXPECT_TRUE(sleep_unless_cancelled(3s, flag)) << "a later wait ends at once";
  // A callback added afterwards runs at once, and a cancel of an owner that cancelled first is no "owner gone".
  (void)flag.on_cancel([&] { ++woken; });
  // No waiting is needed before this check, as the callback has run by the time on_cancel returns.
  EXPECT_EQ(woken.load(), 2);
  platform::CancelSignal kept;
  {
    // This owner takes over an existing signal, which outlives the block and can be asked
    // afterwards. Its destruction after the cancel must leave the state at cancelled and not add
    // "owner gone".
    platform::CancelOwner cancelling(kept);
    cancelling.cancel();
  }
  EXPECT_TRUE(kept.is_cancelled());
  EXPECT_FALSE(kept.is_owner_gone());
}

}  // namespace
}  // namespace murmia::transcription
