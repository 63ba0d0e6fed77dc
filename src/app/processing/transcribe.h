// One prepared upload file turned into a transcript: sent to the recording's provider as often as the retry
// limits allow, with the waits between, ended at once by the run's cancel signal, and every step reported to the
// run's attempt reporter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "transcription/transcription_request.h"

namespace murmia::processing {

// Upload files above this size are refused before any request (decimal, not 25 MiB).
inline constexpr std::uint64_t max_upload_bytes = 25'000'000;

struct TranscriptionRun {
  explicit TranscriptionRun(platform::AppHandle handle) : app(std::move(handle)) {}
  platform::AppHandle app;
  RecordingId recording_id;
  std::filesystem::path upload_path;
  platform::Duration prepared_duration{};  // of the prepared recording; sizes the attempt timeouts
  std::string api_key;
  std::string model;
  std::optional<std::string> language;  // none: the provider detects it
  settings::TranscriptionProvider provider = settings::TranscriptionProvider::openrouter;
  settings::RetrySettings retry;
  platform::CancelSignal cancel;
  std::uint32_t attempt_offset = 0;  // 0 for a new dictation
  // The dictation's generation; a history retry has none.
  std::optional<std::uint64_t> generation;
  // Test seams: handed to the attempt reporter; run once a provider answer has arrived.
  std::function<void()> between_check_and_apply;
  std::function<void()> after_answer;
};

struct TranscriptionOutcome {
  transcription::TranscriptionResult result;
  std::uint32_t attempt_count = 0;  // this run's attempts plus the offset, saturating
  std::int64_t latency_ms = 0;      // of the attempt that succeeded
};

// Blocks the calling worker for the run; cancelling the signal abandons the request in flight.
Result<TranscriptionOutcome> transcribe_with_retry(TranscriptionRun run);

}  // namespace murmia::processing
