// One model's task given a crafted upload file, against the HTTPS stand-in: the size limit, the two-attempt
// ceiling, a Retry-After past the deadline, and the checks that send nothing.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/compare/compare_model.h"
#include "compare_fixture.h"

namespace murmia::compare {
namespace {

using namespace testing;

class CompareModelTest : public CompareTest {
 protected:
  CompareModelTask task_for(const std::filesystem::path& file) {
    auto s = ctx->settings().get();
    auto client = ctx->http_client().get(transcription::saturating_ms(s.retry.connect_timeout_ms));
    EXPECT_TRUE(client.has_value());
    CompareModelTask task;
    task.audio_path = file;
    // What a 16 kHz mono 16-bit file of this size holds (1 s at least), as the clip's commit gives it: the attempt's
    // time-out grows with it, so the upload at the size limit is not held to a one-second clip's bound.
    std::error_code size_error;
    const auto bytes = std::filesystem::file_size(file, size_error);
    task.audio_duration = std::chrono::seconds(size_error ? 1 : std::max<std::uintmax_t>(1, bytes / 32'000));
    task.slot_id = "slot";
    task.model = "model/x";
    task.run_id = "run";
    task.generation = "initial";
    task.api_key = "sk-compare";
    task.base_url = ctx->provider_endpoints.openrouter_api_base;
    task.policy = compare_retry_policy(s.retry);
    if (client) task.client = *client;
    task.ctx = ctx;
    return task;
  }
  std::filesystem::path sized_file(std::uint64_t bytes) {
    const auto p = audio_dir() / "model-compare.crafted.stt.wav";
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << "RIFF"; }
    std::filesystem::resize_file(p, bytes);
    return p;
  }
};

TEST_F(CompareModelTest, OutcomesOfCraftedFilesAndAnswers) {
  struct Case {
    const char* name;
    std::uint64_t bytes;  // 0: no file at all
    std::function<void(settings::AppSettings&)> settings;
    ModelHandler answer;
    bool cancelled_before;
    std::string outcome;  // "done" or the error's code name and detail
    std::size_t requests;
  };
  const auto always = [](StandInResponse r) {
    return [r](const std::string&, int, StandInConnection&) -> std::optional<StandInResponse> { return r; };
  };
  const auto keep = [](settings::AppSettings&) {};
  const Case cases[] = {
      {"ExactlyTheLimitIsSent", 25'000'000, keep, always(text_answer("big")), false, "done", 1},
      {"OneByteOverIsRefused", 25'000'001, keep, always(text_answer("big")), false, "RecordingTooLarge", 0},
      {"MissingFileEvenWhenCancelled", 0, keep, always(text_answer("x")), true, "StorageFailed processed audio missing",
       0},
      {"FiveRetriesStillTwoAttempts", 2000, [](settings::AppSettings& s) { s.retry.additional_retries = 5; },
       always(json_answer(503, R"({"error":{"message":"down"}})")), false, "ProviderUnavailable", 2},
      {"NoAutomaticRetries", 2000, [](settings::AppSettings& s) { s.retry.automatic_retries = false; },
       always(json_answer(503, R"({"error":{"message":"down"}})")), false, "ProviderUnavailable", 1},
      {"RetryAfterPastTheDeadlineEndsAtOnce", 2000, keep,
       always(json_answer(429, R"({"error":{"message":"later"}})", {{"Retry-After", "120"}})), false,
       "RetryDeadlineExceeded", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    change_settings([](settings::AppSettings& s) { s = compare_settings(); });
    change_settings(c.settings);
    on_model = c.answer;
    const auto file = c.bytes ? sized_file(c.bytes) : audio_dir() / "model-compare.missing.stt.wav";
    auto task = task_for(file);
    if (c.cancelled_before) task.cancel.cancel();
    // A Retry-After past the deadline ends the task without waiting: no second request is sent.
    auto output = transcribe_compare_model(std::move(task));
    const std::string outcome =
        output.outcome ? "done"
                       : std::string(error_code_name(output.outcome.error().kind())) +
                             (output.outcome.error().detail().empty() ? "" : " " + output.outcome.error().detail());
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(output.slot_id, "slot");
    EXPECT_EQ(output.model, "model/x");
    EXPECT_FALSE(output.usage_error.has_value());
    const auto requests = server.requests();
    EXPECT_EQ(requests.size() - before, c.requests);
    if (output.outcome) {
      EXPECT_EQ(output.outcome->attempt, 1u);
      EXPECT_EQ(output.outcome->transcript.model, "model/x");
      EXPECT_GT(requests.back().body.size(), 25'000'000u);
    }
    std::filesystem::remove(file);
  }
  // Every attempt that began left its row: attempts 1 and 2 of the one slot.
  EXPECT_EQ(raw.rows("SELECT attempt_id FROM usage_attempts ORDER BY attempt_id"),
            (std::vector<std::string>{"compare:run:slot:1", "compare:run:slot:2"}));
}

}  // namespace
}  // namespace murmia::compare
