// The one record of every user setting, with its nested records and the default builders. Every other part of
// the program copies this plain value; the update transaction is its only writer. Field order is the order of
// the JSON writers and of the array form the readers accept, so keep it as declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "theme_tokens/accent_color.h"

namespace murmia::settings {

// Sound family of the start and stop cues. Readers also take the older name "short" as classic.
enum class CuePreset : std::uint8_t { classic, soft, warm };

enum class TranscriptionProvider : std::uint8_t { openrouter, openai };

// The kinds a filter slot can run, in their declaration (and JSON name) order.
enum class FilterKind : std::uint8_t { high_pass, rnnoise, gain, compressor, expander, gate, limiter };

inline constexpr std::uint32_t current_config_revision = 9;

// An accent is a key of the embedded palette, so the palette defines it.
using theme_tokens::AccentColor;

struct RetrySettings {
  bool automatic_retries = true;
  std::uint32_t additional_retries = 3;  // attempts after the first one
  std::uint64_t connect_timeout_ms = 8000;
  std::uint64_t request_timeout_ms = 20000;
  std::uint64_t initial_retry_delay_ms = 500;
  std::uint64_t max_retry_delay_ms = 3000;
  std::uint64_t total_operation_timeout_ms = 720000;  // the whole transcription, all retries included
  friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

struct TextReplacementRule {
  std::string from;
  std::vector<std::string> alternatives;  // further search terms with the same replacement
  std::string to;
  bool case_sensitive = false;
  friend bool operator==(const TextReplacementRule&, const TextReplacementRule&) = default;
};

struct ReplacementGroup {
  std::string id;
  std::string name;  // empty for the system group
  bool enabled = false;
  std::optional<std::string> preset_id;    // none for a custom group; the built-in rule set for a system group
  std::vector<TextReplacementRule> rules;  // empty for a system group
  friend bool operator==(const ReplacementGroup&, const ReplacementGroup&) = default;
};

// The `textReplacements` member as held in memory; an older flat rule list is turned into groups on reading.
struct TextReplacementSettings {
  bool enabled = false;
  std::vector<ReplacementGroup> groups;
  friend bool operator==(const TextReplacementSettings&, const TextReplacementSettings&) = default;
};

struct SilenceCompressionSettings {
  bool enabled = true;
  std::uint32_t max_pause_ms = 2000;  // longest pause kept in the upload copy
  friend bool operator==(const SilenceCompressionSettings&, const SilenceCompressionSettings&) = default;
};

struct FilterSlot {
  std::string id;  // unique within its preset
  FilterKind kind = FilterKind::high_pass;
  bool enabled = true;  // a disabled slot is skipped when the chain runs
  friend bool operator==(const FilterSlot&, const FilterSlot&) = default;
};

struct HighPassConfig {
  float cutoff_hz = 0.0f;
  float sample_rate = 48000.0f;
  friend bool operator==(const HighPassConfig&, const HighPassConfig&) = default;
};

struct GainConfig {
  float db = 0.0f;
  friend bool operator==(const GainConfig&, const GainConfig&) = default;
};

// Compressor and expander share one parameter block.
struct DynamicsConfig {
  float threshold_db = 0.0f;
  float ratio = 1.0f;
  float attack_ms = 0.0f;
  float release_ms = 0.0f;
  float makeup_db = 0.0f;
  float sample_rate = 48000.0f;
  friend bool operator==(const DynamicsConfig&, const DynamicsConfig&) = default;
};

struct GateConfig {
  float open_threshold_db = 0.0f;
  float close_threshold_db = 0.0f;
  float hold_ms = 0.0f;
  float release_ms = 0.0f;
  float sample_rate = 48000.0f;
  friend bool operator==(const GateConfig&, const GateConfig&) = default;
};

struct LimiterConfig {
  float threshold_db = 0.0f;
  float release_ms = 0.0f;
  float sample_rate = 48000.0f;
  friend bool operator==(const LimiterConfig&, const LimiterConfig&) = default;
};

// A named audio preset. It carries all six parameter blocks, also for kinds its chain does not use.
struct DspPreset {
  std::string id;  // referred to by AppSettings::active_preset_id
  std::string name;
  std::vector<FilterSlot> order;  // the chain in processing order
  HighPassConfig high_pass;
  GainConfig gain;
  DynamicsConfig compressor;
  DynamicsConfig expander;
  GateConfig gate;
  LimiterConfig limiter;
  float rnnoise_mix = 1.0f;  // 0 (dry) to 1 (fully suppressed)
  friend bool operator==(const DspPreset&, const DspPreset&) = default;
};

// Older microphone tuning values: stored and validated, checked again before a filter sample.
struct MicTune {
  float gain_db = 1.5f;
  float highpass_hz = 80.0f;
  std::uint8_t denoise = 0;
  std::uint8_t punch = 18;
  friend bool operator==(const MicTune&, const MicTune&) = default;
};

struct AppSettings {
  std::string hotkey;
  bool start_with_windows = false;
  bool close_to_tray = true;
  bool notifications = true;
  CuePreset cue_preset = CuePreset::classic;
  std::string input_device;
  bool keep_original_recordings = true;
  std::string theme;  // "dark", "light" or "system"; held as text, validation refuses others
  AccentColor accent_color;
  std::string language;  // spoken language passed to the provider; "auto" lets it detect
  std::string model;
  TranscriptionProvider transcription_provider = TranscriptionProvider::openrouter;
  std::optional<std::string> custom_model;
  std::string insertion_mode;  // "unicode" or "clipboard"
  std::string retention;       // "1d", "3d", "7d", "30d", "90d" or "forever"
  std::string storage_limit;   // "unlimited", "500mb" or "<n>gb"
  bool retention_policy_confirmed = true;
  bool debug_logging = false;
  RetrySettings retry;
  TextReplacementSettings text_replacements;
  SilenceCompressionSettings silence_compression;
  std::string active_preset_id;
  std::vector<DspPreset> presets;
  bool first_run_complete = false;
  std::uint32_t config_revision = 0;  // a stored record without the key reads as 0
  MicTune mic_tune;
  std::string ui_language;  // "auto", "en" or "ru"
  bool auto_update_enabled = true;
  std::vector<std::string> compare_models;
  std::uint64_t write_seq = 0;  // orders concurrent changes; the update transaction raises it
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

inline constexpr std::size_t app_settings_field_count = 30;

// The names of the enumerations as the JSON forms write them.
const char* cue_preset_name(CuePreset preset);
const char* transcription_provider_name(TranscriptionProvider provider);
const char* filter_kind_name(FilterKind kind);

// The system group's fixed identity.
inline constexpr const char* system_group_id = "system-russian-formal";
inline constexpr const char* system_group_preset_id = "russian-formal";

// Every call builds fresh texts and lists; nothing is cached.
AppSettings default_app_settings();
// The palette's "default" entry; a damaged embedded palette is a fatal internal error.
AccentColor default_accent_color();
TextReplacementSettings default_text_replacements();
ReplacementGroup system_replacement_group();
DspPreset builtin_stt_fast_preset();
DspPreset builtin_stt_optimized_preset();
std::vector<std::string> default_compare_models();
RetrySettings default_retry_settings();
SilenceCompressionSettings default_silence_compression();
MicTune default_mic_tune();

}  // namespace murmia::settings
