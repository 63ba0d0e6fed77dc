// Reading one command call's arguments by key, one reader per argument type. Every reader either answers its
// value or the call's rejection text, "invalid args `{key}` for command `{command}`: {reason}", which the
// dispatcher answers as a JSON string before any of the command's body runs. Keys match exactly; other keys are
// ignored; a bytes payload fails every key, optional ones included.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "history/retention.h"
#include "settings/settings_argument.h"
#include "settings_model/app_settings.h"

namespace murmia::commands {

// A failure before the body runs: the JSON string the call is rejected with.
struct ArgumentRejection {
  std::string message;
  friend bool operator==(const ArgumentRejection&, const ArgumentRejection&) = default;
};

template <class T>
using ArgumentResult = std::expected<T, ArgumentRejection>;

// One call's arguments as the framework hands them over, with the command's name for the texts.
class CallArguments {
 public:
  CallArguments(std::string_view command, const settings::CommandArguments& arguments)
      : command_(command), arguments_(arguments) {}

  ArgumentResult<std::string> text(std::string_view key) const;
  ArgumentResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgumentResult<bool> boolean(std::string_view key) const;
  // Any JSON number, as a 64-bit float.
  ArgumentResult<double> float64(std::string_view key) const;
  ArgumentResult<std::uint64_t> unsigned_integer(std::string_view key) const;
  ArgumentResult<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key) const;
  // A number written with a fraction or an exponent (2.5, 1e3) is refused as an invalid type.
  ArgumentResult<std::optional<std::int64_t>> optional_signed_integer(std::string_view key) const;
  ArgumentResult<std::optional<settings::TranscriptionProvider>> optional_provider(std::string_view key) const;
  // The whole settings record, through the settings room's own reader and its texts.
  ArgumentResult<settings::AppSettings> app_settings(std::string_view key) const;
  // A retention preview as the storage page got it (object or array form, the history room's reader).
  ArgumentResult<history::RetentionPreview> retention_preview(std::string_view key) const;

  std::string_view command() const { return command_; }
  const settings::CommandArguments& raw() const { return arguments_; }

 private:
  std::string_view command_;
  const settings::CommandArguments& arguments_;
};

// The call's body as the dispatcher's one argument type: an empty or unreadable body carries no arguments (a
// JSON null, so required keys are missing and optional ones absent).
settings::CommandArguments command_arguments(std::string_view body, bool is_bytes);

}  // namespace murmia::commands
