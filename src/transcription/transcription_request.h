// One attempt at turning a prepared upload file into text: a multipart HTTPS POST to the provider's
// "audio/transcriptions" endpoint, and the answer read into a result or a classified error. It never retries;
// the retry policy wraps it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/http_client.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "transcription/provider_client.h"
#include "transcription/provider_error.h"

namespace murmia::transcription {

// Where the requests to OpenRouter (transcriptions, model discovery) log.
inline constexpr std::string_view openrouter_log_target = "murmia_lib::transcription::openrouter";

inline constexpr std::uint64_t success_body_limit = 4'194'304;
inline constexpr std::uint64_t error_body_limit = 65'536;
inline constexpr std::string_view openrouter_title = "Murmia";

// Borrowed for one attempt.
struct TranscriptionRequest {
  Duration connect_timeout{};  // only logged; the client applies its own
  Duration request_timeout{};  // the whole request, from begin_transcription_attempt
  const http::HttpClient* client = nullptr;
  std::string_view base_url;
  std::string_view api_key;
  std::string_view model;
  std::filesystem::path audio_path;
  std::optional<std::string_view> language;  // none or "auto": no language field
  TranscriptionProvider provider = TranscriptionProvider::openrouter;
};

struct TranscriptionResult {
  std::string text;
  std::string model;
  std::optional<std::string> usage_json;  // compact, keys sorted at every level
  std::optional<double> cost_usd;
  std::optional<double> estimated_openai_cost_usd;
  std::optional<std::string> generation_id;
};

// Sends one attempt. `cancel` abandons it at once; the answer is then Cancelled, not retryable.
std::expected<TranscriptionResult, TranscriptionError> send_transcription_request(
    const TranscriptionRequest& request, const platform::CancelSignal* cancel = nullptr);

// The "retry-after" header: delta seconds or an HTTP-date (the time from `now` to it, zero when past).
std::optional<Duration> parse_retry_after(std::optional<std::string_view> value, platform::SystemTime now);

// True when every byte is visible ASCII, a space or a tab.
bool is_header_text(std::string_view value);

// The multipart/form-data body, in the order given; files carry a name and a content type.
struct MultipartPart {
  std::string name;
  std::string content;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};
struct MultipartBody {
  std::string boundary;
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string bytes;
};
// Four random 64-bit numbers as 16 lower-case hex digits each, joined by "-".
std::string random_boundary();
MultipartBody encode_multipart(const std::vector<MultipartPart>& parts, std::string boundary);
// The same form with the content of part `outside` left out: the bytes that go before it and after it.
struct MultipartFrame {
  std::string boundary;
  std::string content_type;
  std::string before;
  std::string after;
};
MultipartFrame encode_multipart_around(const std::vector<MultipartPart>& parts, std::size_t outside,
                                       std::string boundary);

// The base with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace murmia::transcription
