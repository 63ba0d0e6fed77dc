/*
 * Sends one model's transcription through the shared attempt loop, with hooks that store usage and
 * write the log around each attempt. The task first checks the upload file, then gives its policy
 * a fresh deadline and hands the loop a function that makes one request. That function and the
 * hooks share two locals, the last latency and the last HTTP status, so a failure is logged with
 * what the request before it measured. Every way out passes through one closure that joins the
 * outcome to any usage error.
 */
#include "app/compare/compare_model.h"

#include <algorithm>
#include <vector>

#include "app/compare/compare_usage.h"
#include "app/session/app_context.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "transcription/attempt_loop.h"
#include "transcription/provider_error.h"

namespace murmia::compare {

namespace {

std::int64_t whole_ms(platform::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string_view category_of(const AppError& error) {
  return transcription::failure_category_name(transcription::failure_category(error));
}

}  // namespace

transcription::RetryPolicy compare_retry_policy(const settings::RetrySettings& retry) {
  // Works on a copy, so the user's own retry settings keep their count. With 3 additional retries
  // the limit gives min(3, 2 - 1) = 1; with 0 it stays 0 and the first failure is final.
  settings::RetrySettings limited = retry;
  limited.additional_retries = std::min<std::uint32_t>(retry.additional_retries, compare_max_attempts - 1);
  auto policy = transcription::RetryPolicy::start(limited, platform::sys_clock().now());
  policy.total_timeout = compare_operation_time;
  return policy;
}

CompareModelOutput transcribe_compare_model(CompareModelTask task) {
  // Starts as Cancelled only because the outcome needs some value; finish replaces it on every
  // return.
  CompareModelOutput output{std::unexpected(AppError(ErrorKind::Cancelled)), task.slot_id, task.model, std::nullopt};
  CompareUsageScope scope;
  scope.run_id = task.run_id;
  scope.slot_id = task.slot_id;
  scope.model = task.model;
  scope.ctx = task.ctx.get();
  scope.generation = task.generation;
  scope.run_cancel = task.cancel;
  // Must be the last step of each path: it moves the usage error out of the scope and the output
  // out of this function, so neither can be used afterwards.
  auto finish = [&](Result<CompareModelResult> outcome) {
    output.outcome = std::move(outcome);
    output.usage_error = std::move(scope.usage_error);
    return std::move(output);
  };

  // The audio is not read here: the request reads it, and a file that grew past the limit is never sent.
  auto& fs = platform::sys_fs();
  if (!fs.metadata(task.audio_path, platform::Follow::yes)) {
    return finish(std::unexpected(storage_failed("processed audio missing")));
  }
  auto meta = fs.metadata(task.audio_path, platform::Follow::yes);
  if (!meta) return finish(std::unexpected(storage_failed(meta.error().text)));
  // A file of exactly 25,000,000 bytes still passes; one byte more is refused before any usage is
  // recorded.
  if (meta->size > compare_upload_byte_limit) return finish(std::unexpected(AppError(ErrorKind::RecordingTooLarge)));

  auto& policy = task.policy;
  // The deadline counts from here and not from when the run built the policy, so time spent
  // waiting to be scheduled is not taken from the 90 seconds.
  policy.deadline = platform::Clock::saturating_add(platform::sys_clock().now(), compare_operation_time);
  // Read again after the loop as the number of the attempt that answered, so it has to start from
  // zero.
  policy.attempts = 0;

  // Measured around the request alone, so the usage write before it does not count.
  std::uint64_t latency_ms = 0;
  transcription::AttemptLoopHooks hooks;
  hooks.attempt_started = [&](std::uint32_t attempt, platform::Duration timeout) {
    record_compare_usage(scope, attempt_event::Started{attempt});
    log::info(compare_request_log_target, "stt attempt", {{"attempt", attempt}, {"timeout_ms", whole_ms(timeout)}});
  };
  hooks.attempt_failed = [&](std::uint32_t attempt, const transcription::TranscriptionError& failure) {
    std::vector<log::Field> fields{{"attempt", attempt}};
    if (failure.http_status) fields.emplace_back("status", *failure.http_status);
    fields.emplace_back("category", category_of(failure.error));
    fields.emplace_back("retryable", failure.retryable);
    fields.emplace_back("latency_ms", latency_ms);
    fields.emplace_back("error", error_kind_message(failure.error));
    log::write(log::Level::warn, compare_request_log_target, "stt attempt failed", fields);
  };
  hooks.attempt_finished = [&](const transcription::FinishedAttempt& finished) {
    record_compare_usage(scope, attempt_event::Finished{finished.attempt, finished.cost_usd});
  };
  // Carries the status from the request to the retry log line. It is empty when the failure had no
  // HTTP status, and the field is then left out.
  std::optional<std::uint16_t> last_status;
  hooks.retry_planned = [&](const transcription::RetryDecision& decision) {
    std::vector<log::Field> fields{{"attempt", decision.attempt}, {"delay_ms", whole_ms(decision.delay)}};
    if (last_status) fields.emplace_back("status", *last_status);
    log::write(log::Level::warn, compare_request_log_target, "retrying transcription", fields);
    record_compare_usage(scope, attempt_event::RetryScheduled{decision.attempt});
  };

  // A view into the task's own string, which outlives every attempt because the task is a
  // parameter of this function.
  const std::optional<std::string_view> language =
      task.language ? std::optional<std::string_view>(*task.language) : std::nullopt;
  transcription::AttemptFn attempt = [&](platform::Duration timeout) {
    transcription::TranscriptionRequest request;
    request.connect_timeout = policy.connect_timeout;
    request.request_timeout = timeout;
    // The client must be set before the task is spawned; an empty optional may not be dereferenced
    // here.
    request.client = &*task.client;
    request.base_url = task.base_url;
    request.api_key = task.api_key;
    request.model = task.model;
    request.audio_path = task.audio_path;
    request.language = language;
    request.provider = settings::TranscriptionProvider::openrouter;
    const auto began = platform::sys_clock().now();
    auto answer = transcription::send_transcription_request(request, &task.cancel);
    // A negative difference is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned number.
    latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole_ms(platform::sys_clock().now() - began)));
    last_status = answer ? std::nullopt : answer.error().http_status;
    return answer;
  };

  auto result = transcription::run_transcription_attempts(policy, task.audio_duration, task.cancel, attempt, hooks);
  if (!result) return finish(std::unexpected(result.error()));
  // The slot shows the model that was asked for, whatever name the answer carried.
  result->model = task.model;
  return finish(CompareModelResult{std::move(*result), policy.attempts, latency_ms});
}

}  // namespace murmia::compare
