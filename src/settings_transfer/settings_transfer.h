// The settings transfer document {format "murmia-settings", version 1, settings}: the portable part of a user's
// settings, exported from one installation and merged over the current settings of another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_error.h"
#include "settings_model/app_settings.h"

namespace murmia::settings_transfer {

inline constexpr std::string_view settings_file_format = "murmia-settings";
inline constexpr std::uint32_t settings_file_version = 1;
inline constexpr std::size_t max_settings_file_bytes = 1'048'576;
// Arrays and objects a document may nest, its own object counting as the first.
inline constexpr std::uint32_t max_settings_file_depth = 127;

// The `settings` object of an export: every key but the four that only make sense on one machine (`writeSeq`,
// `configRevision`, `firstRunComplete`, `retentionPolicyConfirmed`), 26 members in byte order.
Result<nlohmann::json> build_export_object(const settings::AppSettings& settings);

// The document text of an export: UTF-8, no byte-order mark, two blanks per level, no final line break; `format`,
// `version`, `settings` in this order and every object inside `settings` in byte order of its keys.
Result<std::string> export_settings_document(const settings::AppSettings& settings);

// Reads a document, lays its settings over `current` (top-level members replaced whole) and returns the complete,
// validated record; `current` is never changed. The current retention and storage limit are kept, `writeSeq` is 0
// and an older insertion mode reads as "unicode".
Result<settings::AppSettings> parse_settings_file(std::string_view text, const settings::AppSettings& current);

}  // namespace murmia::settings_transfer
