/*
 * Gathers what stays fixed over a run (durations, HTTP client, base URL, reporter), checks the
 * upload file, then hands an attempt function and four hooks to run_transcription_attempts. The
 * attempt function builds and sends one request; the hooks turn the loop's steps into reporter
 * events and log records. They share locals of transcribe_with_retry by reference, so they must
 * not outlive that call. Failures before the reporter is set up return directly, later ones pass
 * through finish.
 */
#include "app/processing/transcribe.h"

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "app/processing/attempt_reporter.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "audio/wav_file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "transcription/attempt_loop.h"
#include "transcription/provider_client.h"
#include "transcription/retry_policy.h"

namespace murmia::processing {
namespace {

// Drops the fraction, rounding towards zero: 1.9 ms gives 1.
std::int64_t whole_ms(platform::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Result<TranscriptionOutcome> transcribe_with_retry(TranscriptionRun run) {
  auto ctx = run.app.state<session::AppContext>();

  // The upload file may be shorter than the prepared recording once pauses are compressed, so both
  // lengths are kept. This one goes to the reporter; the prepared one also goes to the attempt
  // loop.
  auto upload_ms = audio::probe_wav_duration(run.upload_path);
  if (!upload_ms) return std::unexpected(upload_ms.error());
  if (run.prepared_duration < platform::Duration::zero()) {
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "audio duration overflow"));
  }
  const std::int64_t prepared_ms = whole_ms(run.prepared_duration);

  // Read once, so the client and each request of the run get the same connect timeout. It comes
  // from the current settings, while the retry policy is built from run.retry.
  const std::uint64_t connect_ms = ctx->settings().get().retry.connect_timeout_ms;
  auto client = ctx->http_client().get(transcription::saturating_ms(connect_ms));
  if (!client) return std::unexpected(client.error());
  const std::string base(transcription::provider_api_base(ctx->provider_endpoints, run.provider));

  AttemptReporter reporter(run.app);
  reporter.ctx = ctx;
  reporter.recording_id = run.recording_id;
  reporter.model = run.model;
  reporter.prepared_duration_ms = prepared_ms;
  // The limit is compared as unsigned before the cast, so a length above the signed 64-bit maximum
  // becomes that maximum instead of a negative number.
  reporter.upload_duration_ms = *upload_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(*upload_ms);
  reporter.attempt_offset = run.attempt_offset;
  reporter.cancel = run.cancel;
  reporter.generation = run.generation;
  reporter.between_check_and_apply = run.between_check_and_apply;

  // From here on, every end of the run reports the slot's storage failure.
  auto finish = [&](Result<TranscriptionOutcome> outcome) {
    // A storage failure is logged and shown but does not replace the outcome, so a transcript
    // already received still reaches the caller.
    if (auto failure = reporter.error_slot->take()) {
      log::error(session::log_target, "API result retained; usage journal recovery pending",
                 {{"error", error_kind_message(*failure)}, {"recording_id", run.recording_id}});
      session::show_error_toast(run.app, failure->kind());
    }
    return outcome;
  };

  auto& fs = platform::sys_fs();
  if (!fs.metadata(run.upload_path, platform::Follow::yes)) {
    return finish(std::unexpected(storage_failed("processed audio missing")));
  }
  auto meta = fs.metadata(run.upload_path, platform::Follow::yes);
  if (!meta) return finish(std::unexpected(storage_failed(meta.error().text)));
  // The limit itself passes: 25,000,000 bytes are sent, 25,000,001 are refused before an attempt
  // starts.
  if (meta->size > max_upload_bytes) return finish(std::unexpected(AppError(ErrorKind::RecordingTooLarge)));

  auto policy = transcription::RetryPolicy::start(run.retry, platform::sys_clock().now());

  transcription::AttemptLoopHooks hooks;
  // The failed attempt's start and status, for its two log records.
  platform::Instant attempt_began{};
  // Overwritten by each failure, also with none. After a 500 followed by a failure without a
  // response, the second retry record carries no status.
  std::optional<std::uint16_t> last_status;
  hooks.attempt_started = [&](std::uint32_t attempt, platform::Duration timeout) {
    // Taken before the start is reported, so the latency logged for a failed attempt includes the
    // time spent on that report.
    attempt_began = platform::sys_clock().now();
    report_attempt_event(reporter, attempt_event::AttemptStarted{attempt});
    log::info(session::log_target, "stt attempt", {{"attempt", attempt}, {"timeout_ms", whole_ms(timeout)}});
  };
  // Only stores the status and writes the log record; the reporter hears of the attempt's end
  // through attempt_finished.
  hooks.attempt_failed = [&](std::uint32_t attempt, const transcription::TranscriptionError& failure) {
    last_status = failure.http_status;
    if (!log::enabled(log::Level::warn, session::log_target)) return;
    std::vector<log::Field> fields{{"attempt", attempt}};
    if (failure.http_status) fields.emplace_back("status", *failure.http_status);
    fields.emplace_back("category",
                        transcription::failure_category_name(transcription::failure_category(failure.error)));
    fields.emplace_back("retryable", failure.retryable);
    fields.emplace_back("latency_ms", whole_ms(platform::sys_clock().now() - attempt_began));
    fields.emplace_back("error", error_kind_message(failure.error));
    log::write(log::Level::warn, session::log_target, "stt attempt failed", fields);
  };
  std::int64_t success_latency_ms = 0;
  hooks.attempt_finished = [&](const transcription::FinishedAttempt& finished) {
    // Other outcomes leave the value alone, so it stays 0 until an attempt succeeds.
    if (finished.outcome == "success") success_latency_ms = finished.latency_ms;
    report_attempt_event(reporter, finished);
  };
  hooks.retry_planned = [&](const transcription::RetryDecision& decision) {
    if (log::enabled(log::Level::warn, session::log_target)) {
      std::vector<log::Field> fields{{"attempt", decision.attempt}, {"delay_ms", whole_ms(decision.delay)}};
      if (last_status) fields.emplace_back("status", *last_status);
      log::write(log::Level::warn, session::log_target, "retrying transcription", fields);
    }
    // Outside the level check: the reporter gets the planned retry even when warnings are not
    // logged.
    report_attempt_event(reporter, attempt_event::RetryPlanned{decision.attempt, decision.delay});
  };

  // A view into run.language, valid because run lives until this function returns.
  const std::optional<std::string_view> language =
      run.language ? std::optional<std::string_view>(*run.language) : std::nullopt;
  // Called with the timeout chosen for that attempt. The request is built afresh but points at the
  // one client, which must stay alive through the loop.
  transcription::AttemptFn attempt = [&](platform::Duration timeout) {
    transcription::TranscriptionRequest request;
    request.connect_timeout = transcription::saturating_ms(connect_ms);
    request.request_timeout = timeout;
    request.client = &*client;
    request.base_url = base;
    request.api_key = run.api_key;
    request.model = run.model;
    request.audio_path = run.upload_path;
    request.language = language;
    request.provider = run.provider;
    auto answer = transcription::send_transcription_request(request, &run.cancel);
    // Runs on a successful answer; an attempt that ended in an error skips it.
    if (answer && run.after_answer) run.after_answer();
    return answer;
  };

  auto result = transcription::run_transcription_attempts(policy, run.prepared_duration, run.cancel, attempt, hooks);
  if (!result) return finish(std::unexpected(result.error()));
  // policy.attempts is read after the loop, when it holds the attempts made. With an offset of 2
  // and 3 attempts here, the outcome reports 5.
  return finish(
      TranscriptionOutcome{std::move(*result), shown_attempt(run.attempt_offset, policy.attempts), success_latency_ms});
}

}  // namespace murmia::processing
