// The three JSON forms of a settings record: compact text (events and command answers), indented text (the
// settings file) and a value tree (export and the merge of an import). All three write the same members in
// declaration order; the tree keeps its keys in byte order instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_error.h"
#include "settings_model/app_settings.h"

namespace murmia::settings {

// Appends the compact text: no blank, no line break.
void serialize_app_settings(const AppSettings& settings, std::string& out);
std::string serialize_app_settings(const AppSettings& settings);
// Appends the indented text, two blanks per level, with no line break after the closing brace.
void serialize_app_settings_pretty(const AppSettings& settings, std::string& out);
std::string serialize_app_settings_pretty(const AppSettings& settings);
// Integers stay integers; a finite float is widened exactly to a double (0.1f prints as 0.10000000149011612);
// a non-finite one becomes null.
nlohmann::json settings_to_json_value(const AppSettings& settings);

// A settings command's answer: the record's compact text, or the error, which the command layer answers with
// its rejection object (serialize_error_code).
std::expected<std::string, AppError> serialize_settings_reply(const Result<AppSettings>& reply);

// The compact forms other writers share: ["a","b"] and "key":1.5 (null when not finite).
void serialize_string_list(const std::vector<std::string>& list, std::string& out);
void serialize_f32_entry(std::string_view key, float value, std::string& out);

}  // namespace murmia::settings
