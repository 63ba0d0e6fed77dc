// Takes the whole settings record out of a command's `settings` argument. A call whose argument is missing or
// does not decode is rejected with one JSON string, before any of the command's work runs; it is not an AppError
// and carries no "code".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings_model/app_settings.h"

namespace murmia::settings {

// A command call's arguments as the framework hands them over: the parsed JSON of the request, or raw bytes.
using CommandArguments = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// A refused settings argument: "invalid args `{key}` for command `{command}`: ...". The command layer answers it
// as a JSON string, as the framework rejects arguments.
struct ArgumentRejection {
  std::string message;

  friend bool operator==(const ArgumentRejection&, const ArgumentRejection&) = default;
};

// Reads the record without changing or consuming the arguments; no merge with the current settings and no
// rewriting of `insertionMode` on this path.
std::expected<AppSettings, ArgumentRejection> decode_settings_argument(std::string_view command, std::string_view key,
                                                                       const CommandArguments& arguments);

}  // namespace murmia::settings
