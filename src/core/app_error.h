// The closed set of failures a user can see. Every room returns these through std::expected; commands turn them
// into {"code","detail"} answers, the pipeline stores the Russian text and the code on history rows.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace murmia {

// The order is fixed: the position is the kind's index everywhere a code is stored or sent.
enum class ErrorKind : std::uint8_t {
  MicrophoneUnavailable,
  AudioCaptureFailed,
  AudioProcessingFailed,
  StorageFailed,
  InvalidApiKey,
  InvalidModel,
  RequestValidationFailed,
  NetworkUnavailable,
  ConnectionFailed,
  RequestTimeout,
  RateLimited,
  QuotaExceeded,
  ProviderUnavailable,
  OpenRouterServerError,
  ResponseMalformed,
  RecordingTooLarge,
  RecordingTruncated,
  RetryDeadlineExceeded,
  TextInsertionFailed,
  Cancelled,
  HotkeyFailed,
  IllegalTransition,
  TranscriptionInProgress,
  DisclosureRequired,
  Interrupted,
};

inline constexpr std::size_t error_kind_count = 25;

// True for the nine kinds that carry a detail text.
bool error_kind_has_detail(ErrorKind kind);

class AppError {
 public:
  // For a kind without a detail the text is dropped, so two such errors always compare equal.
  explicit AppError(ErrorKind kind, std::string detail = {});

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  bool has_detail() const { return error_kind_has_detail(kind_); }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

// Shorthands for the kinds raised most often.
inline AppError storage_failed(std::string detail) { return AppError(ErrorKind::StorageFailed, std::move(detail)); }
inline AppError validation_failed(std::string detail) {
  return AppError(ErrorKind::RequestValidationFailed, std::move(detail));
}

template <class T>
using Result = std::expected<T, AppError>;

// The code name of kind index 0..24 ("Cancelled" for 19). Indexes past the table give an empty view.
std::string_view error_code_name(std::size_t kind_index);
std::string_view error_code_name(ErrorKind kind);
// The kind whose code name is `code`, if any.
std::optional<ErrorKind> error_kind_from_code(std::string_view code);

// The English display text, with the detail put in place of "{}".
std::string error_kind_message(const AppError& error);
// The Russian text of the kind; the detail never appears in it.
std::string error_kind_message_ru(ErrorKind kind);
// "StorageFailed(\"disk full\")" for detailed kinds, the bare name otherwise.
std::string format_app_error_debug(const AppError& error);

// The command rejection {"code": name, "detail": text}; "detail" only for the detailed kinds.
nlohmann::json serialize_error_code(const AppError& error);

// "ru" when the user's display language is Russian, else "en"; asked of the system once per process.
std::string_view detect_ui_language();

}  // namespace murmia
