/*
 * Supplies the fixed values of the settings model: the text names of its enumerations and the
 * record a new installation starts from. default_app_settings assembles that record out of the
 * smaller builders below, so a change in one of them reaches every new default record. The presets
 * and the active preset id are set separately and must agree. The functions here keep no state,
 * and only the accent colour comes from elsewhere, the embedded palette.
 */
#include "settings_model/app_settings.h"

#include "theme_tokens/accent_palette.h"

namespace murmia::settings {

// The switch has no default label, which lets a compiler warn when an enumerator is added without
// a name. A value outside the enumeration, such as one cast from a number, falls through to
// "classic", the field's own default.
const char* cue_preset_name(CuePreset preset) {
  switch (preset) {
    case CuePreset::classic:
      return "classic";
    case CuePreset::soft:
      return "soft";
    case CuePreset::warm:
      return "warm";
  }
  return "classic";
}

const char* transcription_provider_name(TranscriptionProvider provider) {
  switch (provider) {
    case TranscriptionProvider::openrouter:
      return "openrouter";
    case TranscriptionProvider::openai:
      return "openai";
  }
  return "openrouter";
}

// These names are spelled apart from the slot ids: the kind is "highPass", while the built-in
// presets use "highpass" as the id of that slot.
const char* filter_kind_name(FilterKind kind) {
  switch (kind) {
    case FilterKind::high_pass:
      return "highPass";
    case FilterKind::rnnoise:
      return "rnnoise";
    case FilterKind::gain:
      return "gain";
    case FilterKind::compressor:
      return "compressor";
    case FilterKind::expander:
      return "expander";
    case FilterKind::gate:
      return "gate";
    case FilterKind::limiter:
      return "limiter";
  }
  return "highPass";
}

AccentColor default_accent_color() { return theme_tokens::palette_default_accent(); }

// Name and rules stay empty, because the group refers to its rule set through preset_id.
ReplacementGroup system_replacement_group() {
  ReplacementGroup group;
  group.id = system_group_id;
  group.enabled = false;
  group.preset_id = system_group_preset_id;
  return group;
}

// Both the outer switch and the group's own switch start off.
TextReplacementSettings default_text_replacements() {
  TextReplacementSettings replacements;
  replacements.enabled = false;
  replacements.groups.push_back(system_replacement_group());
  return replacements;
}

namespace {

constexpr float preset_rate = 48000.0f;

// The arguments follow the declaration order of DynamicsConfig, since the aggregate is filled by
// position; reordering its fields would silently swap values.
DynamicsConfig dynamics(float threshold_db, float ratio, float attack_ms, float release_ms, float makeup_db) {
  return DynamicsConfig{threshold_db, ratio, attack_ms, release_ms, makeup_db, preset_rate};
}

}  // namespace

// The chain has three slots, but the blocks it does not use are filled too. DspPreset compares
// every field, so changing even an unused number makes the preset unequal to a stored copy.
DspPreset builtin_stt_fast_preset() {
  DspPreset preset;
  preset.id = "stt-fast";
  preset.name = "Быстрая диктовка";
  // The limiter comes last so that it sees the level after the gain: a peak at -2 dB is raised by
  // 1.5 to -0.5 dB, above the limiter's -1 dB threshold.
  preset.order = {
      {"highpass", FilterKind::high_pass, true},
      {"gain", FilterKind::gain, true},
      {"limiter", FilterKind::limiter, true},
  };
  preset.high_pass = {80.0f, preset_rate};
  preset.gain = {1.5f};
  preset.compressor = dynamics(-22.0f, 2.5f, 8.0f, 80.0f, 2.0f);
  preset.expander = dynamics(-50.0f, 1.6f, 8.0f, 180.0f, 0.0f);
  preset.gate = {-33.0f, -35.0f, 200.0f, 150.0f, preset_rate};
  preset.limiter = {-1.0f, 40.0f, preset_rate};
  preset.rnnoise_mix = 1.0f;
  return preset;
}

DspPreset builtin_stt_optimized_preset() {
  DspPreset preset;
  preset.id = "stt-optimized";
  preset.name = "Качество (медленнее)";
  // All seven kinds have a slot here. Expander and gate are present but disabled, so switching one
  // on needs no new slot or choice of position.
  preset.order = {
      {"highpass", FilterKind::high_pass, true},
      {"rnnoise", FilterKind::rnnoise, true},
      {"compressor", FilterKind::compressor, true},
      {"expander", FilterKind::expander, false},
      {"gain", FilterKind::gain, true},
      {"gate", FilterKind::gate, false},
      {"limiter", FilterKind::limiter, true},
  };
  preset.high_pass = {70.0f, preset_rate};
  preset.gain = {1.5f};
  preset.compressor = dynamics(-18.0f, 1.8f, 10.0f, 100.0f, 1.0f);
  preset.expander = dynamics(-50.0f, 1.6f, 8.0f, 180.0f, 0.0f);
  preset.gate = {-48.0f, -52.0f, 250.0f, 200.0f, preset_rate};
  preset.limiter = {-0.8f, 50.0f, preset_rate};
  // On the scale from 0 (dry) to 1, this leaves part of the unsuppressed signal in the result.
  preset.rnnoise_mix = 0.6f;
  return preset;
}

std::vector<std::string> default_compare_models() { return {"openai/gpt-transcribe", "openai/whisper-large-v3"}; }

// The values are the member initializers of RetrySettings; its 3 additional retries allow up to 4
// attempts.
RetrySettings default_retry_settings() { return RetrySettings{}; }

SilenceCompressionSettings default_silence_compression() { return SilenceCompressionSettings{}; }

MicTune default_mic_tune() { return MicTune{}; }

AppSettings default_app_settings() {
  AppSettings s;
  s.hotkey = "Ctrl+Shift+Space";
  s.start_with_windows = false;
  s.close_to_tray = true;
  s.notifications = true;
  s.cue_preset = CuePreset::classic;
  s.input_device = "default";
  s.keep_original_recordings = true;
  s.theme = "dark";
  s.accent_color = default_accent_color();
  s.language = "auto";
  s.model = "openai/gpt-transcribe";
  s.transcription_provider = TranscriptionProvider::openrouter;
  s.custom_model = std::nullopt;
  s.insertion_mode = "unicode";
  s.retention = "3d";
  s.storage_limit = "5gb";
  s.retention_policy_confirmed = true;
  s.debug_logging = false;
  s.retry = default_retry_settings();
  s.text_replacements = default_text_replacements();
  s.silence_compression = default_silence_compression();
  // Must equal the id of a preset in the list set next; here it picks the second one.
  s.active_preset_id = "stt-optimized";
  s.presets = {builtin_stt_fast_preset(), builtin_stt_optimized_preset()};
  s.first_run_complete = false;
  // The member's initializer is 0, which is how a stored record without the key reads, so a fresh
  // record has to be given the current revision explicitly.
  s.config_revision = current_config_revision;
  s.mic_tune = default_mic_tune();
  s.ui_language = "auto";
  s.auto_update_enabled = true;
  s.compare_models = default_compare_models();
  s.write_seq = 0;
  return s;
}

}  // namespace murmia::settings
