/*
 * Pulls one settings record out of a command's arguments. Raw bytes, a missing key and a failed
 * decode each end in the same "invalid args" wrapper around their own reason, so the caller has
 * one failure shape to answer.
 */
#include "settings/settings_argument.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/settings_decoder.h"

namespace murmia::settings {

namespace {

ArgumentRejection rejection(std::string_view key, std::string_view command, std::string_view message) {
  return ArgumentRejection{fmt::format("invalid args `{}` for command `{}`: {}", key, command, message)};
}

}  // namespace

std::expected<AppSettings, ArgumentRejection> decode_settings_argument(std::string_view command, std::string_view key,
                                                                       const CommandArguments& arguments) {
  const auto* value = std::get_if<nlohmann::json>(&arguments);
  if (value == nullptr) {
    return std::unexpected(rejection(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  const nlohmann::json* argument = nullptr;
  // JSON that is not an object has no keys, so it falls through to the missing-key rejection. A
  // key holding null counts as present and goes on to the decoder.
  if (value->is_object()) {
    if (auto found = value->find(std::string(key)); found != value->end()) argument = &*found;
  }
  if (argument == nullptr) {
    return std::unexpected(rejection(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  auto decoded = deserialize_app_settings_arg(*argument);
  if (!decoded) return std::unexpected(rejection(key, command, decoded.error().message));
  return std::move(*decoded);
}

}  // namespace murmia::settings
