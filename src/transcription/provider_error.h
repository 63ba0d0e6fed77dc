// Every way a provider request can fail, reduced to an AppError kind and a retry decision. The classifiers are
// pure: texts are compared after ASCII lower-casing, by plain substring search, against the phrases of the
// HTTP client's fixed error chains (http/http_client.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "http/http_client.h"
#include "platform/clock.h"

namespace murmia::transcription {

using platform::Duration;

// The outcome of one failed attempt.
struct TranscriptionError {
  AppError error{ErrorKind::ConnectionFailed};
  bool retryable = false;
  std::optional<std::uint16_t> http_status;
  std::optional<Duration> retry_after;  // what the provider asked for, kept only by some kinds
  std::optional<double> cost_usd;
  std::optional<double> estimated_openai_cost_usd;
};

// Written into logs and attempt rows as its text.
enum class FailureCategory : std::uint8_t { tls_trust, connect_eof, timeout, reset, http, other };

std::string_view failure_category_name(FailureCategory category);
FailureCategory failure_category(const AppError& error);

TranscriptionError classify_http_status(std::uint16_t status, std::optional<Duration> delay);
TranscriptionError classify_provider_error(std::uint16_t status, std::optional<Duration> delay, std::string_view body);
TranscriptionError classify_transport_error(const http::HttpError& error);
TranscriptionError classify_network_error(std::string_view text);
FailureCategory classify_tls_error(std::string_view text);
bool is_connect_timeout(std::string_view lower_text);

// "usage"."cost" of a JSON body when it is a finite number not below zero (minus zero counts as zero).
std::optional<double> usage_cost_of_body(std::string_view body);

}  // namespace murmia::transcription
