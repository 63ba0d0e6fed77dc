// Readers of the settings record and of every record inside it. Each record is described once (settings_decoder.cpp)
// and read from three inputs: the text of "settings.json" (document order, positions in messages), a command
// argument that stays with its caller (`_arg`: texts copied) and the merged object of an import (consumed: texts
// moved). Reading tests shape and JSON kind only; ranges and allowed texts are the validation's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/decode_error.h"
#include "json/source.h"
#include "settings_model/app_settings.h"

namespace murmia::settings {

using json::Decoded;
using json::Source;

// ---- The whole record from each input.
// The text of "settings.json": whitespace around the value only, no byte-order mark, nesting up to 128.
Decoded<AppSettings> decode_settings_file_text(std::string_view text);
// A value tree: consumed (an imported document) or borrowed (`_arg`: a command argument).
Decoded<AppSettings> deserialize_app_settings_value(nlohmann::json value);
Decoded<AppSettings> deserialize_app_settings_arg(const nlohmann::json& value);
// "auto", "sendinput" and "clipboard" (exactly) become "unicode"; every other text stays.
void normalize_insertion_mode(AppSettings& settings);

// ---- Readers over either source, positioned at the member's value.
Decoded<AppSettings> read_app_settings(Source& source);
Decoded<AccentColor> read_accent_color(Source& source);
Decoded<RetrySettings> read_retry_settings(Source& source);
Decoded<SilenceCompressionSettings> read_silence_compression(Source& source);
Decoded<MicTune> read_mic_tune(Source& source);
Decoded<CuePreset> read_cue_preset(Source& source);
Decoded<TranscriptionProvider> read_transcription_provider(Source& source);
Decoded<std::vector<DspPreset>> read_dsp_presets(Source& source);
Decoded<std::vector<FilterSlot>> read_filter_slots(Source& source);
Decoded<FilterKind> read_filter_kind(Source& source);
Decoded<GainConfig> read_gain_config(Source& source);
Decoded<TextReplacementSettings> read_text_replacements(Source& source);
// A whole text that holds one rule list, with the file reader's messages and positions.
Decoded<std::vector<TextReplacementRule>> deserialize_text_replacement_rule(std::string_view text);

// ---- Name tables: the member's position, or the member count for a name outside the record (skipped).
std::size_t app_settings_field_index(std::string_view name);
std::size_t retry_settings_field_index(std::string_view name);
std::size_t mic_tune_field_index(std::string_view name);
std::size_t dsp_preset_field_index(std::string_view name);
std::size_t filter_slot_field_index(std::string_view name);
std::size_t gate_config_field_index(std::string_view name);
// Records that refuse other names: the position, or the "unknown field" error.
Decoded<std::size_t> silence_compression_field_index(std::string_view name);
Decoded<std::size_t> visit_replacement_group_field(std::string_view name);

// ---- Parts of the record from value trees: consumed, and borrowed (`_arg`). The API-key commands read their
// `provider` argument with deserialize_transcription_provider_arg.
Decoded<CuePreset> deserialize_cue_preset_arg(const nlohmann::json& value);
Decoded<TranscriptionProvider> deserialize_transcription_provider(nlohmann::json value);
Decoded<TranscriptionProvider> deserialize_transcription_provider_arg(const nlohmann::json& value);
Decoded<SilenceCompressionSettings> deserialize_silence_compression_arg(const nlohmann::json& value);
Decoded<MicTune> deserialize_mic_tune_arg(const nlohmann::json& value);
Decoded<std::vector<DspPreset>> deserialize_dsp_presets_arg(const nlohmann::json& value);
Decoded<FilterKind> deserialize_filter_kind_arg(const nlohmann::json& value);
Decoded<GainConfig> deserialize_gain_config(nlohmann::json value);
// None for null.
Decoded<std::optional<std::vector<ReplacementGroup>>> deserialize_replacement_groups(nlohmann::json value);
Decoded<std::optional<std::vector<ReplacementGroup>>> deserialize_replacement_groups_arg(const nlohmann::json& value);
Decoded<std::vector<TextReplacementRule>> deserialize_replacement_rules_arg(const nlohmann::json& value);
Decoded<TextReplacementSettings> deserialize_text_replacements_arg(const nlohmann::json& value);

}  // namespace murmia::settings
