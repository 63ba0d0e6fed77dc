// One model's transcription of a run's upload copy: at most two attempts within 90 seconds, every attempt's usage
// stored as it begins and as it ends, and the run's cancel signal obeyed before, during and after each attempt.
// The task never touches the comparison state; the run writes what it hands back into the model's slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "http/http_client.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "transcription/retry_policy.h"
#include "transcription/transcription_request.h"

namespace murmia::compare {

// Larger upload files are refused before any request.
inline constexpr std::uint64_t compare_upload_byte_limit = 25'000'000;
// A comparison model's whole operation, whatever the dictation's own limit says.
inline constexpr platform::Duration compare_operation_time = std::chrono::seconds(90);
// One attempt and at most one retry.
inline constexpr std::uint32_t compare_max_attempts = 2;
inline constexpr std::string_view compare_request_log_target = "murmia_lib::transcription::openrouter";

// The comparison's policy from the user's retry settings: the dictation's time-outs and delays, the fixed
// operation time, and one retry at most (when any is allowed). The deadline is set by the task at its start.
transcription::RetryPolicy compare_retry_policy(const settings::RetrySettings& retry);

struct CompareModelTask {
  std::filesystem::path audio_path;  // the run's upload copy, shared by every task of the run
  platform::Duration audio_duration{};
  std::string slot_id;
  std::string model;
  std::string run_id;
  std::string generation;  // the usage era the run started in
  std::string api_key;
  std::string base_url;
  std::optional<std::string> language;  // none: the provider detects it
  transcription::RetryPolicy policy;
  platform::CancelSignal cancel;  // the run's; the task raises it itself when a usage write fails
  std::optional<http::HttpClient> client;
  std::shared_ptr<session::AppContext> ctx;  // for the usage writes only; kept alive by the task
};

struct CompareModelResult {
  transcription::TranscriptionResult transcript;
  std::uint32_t attempt = 1;     // the attempt that answered
  std::uint64_t latency_ms = 0;  // from that attempt's request to its answer
};

struct CompareModelOutput {
  Result<CompareModelResult> outcome;
  std::string slot_id;
  std::string model;
  std::optional<AppError> usage_error;  // the task's first failed usage write
};

CompareModelOutput transcribe_compare_model(CompareModelTask task);

}  // namespace murmia::compare
