/*
 * Decides whether a settings record is acceptable by comparing its fields with fixed ranges, word
 * lists and uniqueness rules, stopping at the first mismatch. validate_settings chains the retry
 * check, the tuning check and validate_settings_record, which hands presets to all_finite and
 * preset_in_range and replacement groups to validate_text_replacements. Nothing is remembered
 * between calls; the sets that find duplicates are local. The order of the checks decides which
 * message a record with several problems gets, so moving a check changes what callers see.
 */
#include "settings/settings_validation.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "settings/text_checks.h"
#include "theme_tokens/accent_palette.h"

namespace murmia::settings {

namespace {

// The refusal texts below spell out these limits by hand, so a changed number needs a changed
// message. load_settings_file raises a stored connect timeout to its own literal 8000; with a
// higher minimum here, files raised that way would count as damaged.
constexpr std::uint64_t min_connect_timeout_ms = 8000;
constexpr std::uint64_t min_request_timeout_ms = 5000;
constexpr std::uint64_t min_total_operation_timeout_ms = 60000;
constexpr std::uint32_t min_retained_pause_ms = 500;
constexpr std::uint32_t max_retained_pause_ms = 5000;
// Used for the microphone tuning and for the gain filter of a preset alike, as are the high-pass
// limits below.
constexpr float min_gain_db = -12.0f;
constexpr float max_gain_db = 18.0f;
constexpr float min_high_pass_hz = 20.0f;
constexpr float max_high_pass_hz = 200.0f;
// Attack, release and hold times of the filter stages.
constexpr float max_stage_time_ms = 60000.0f;
// Applies to each search term, alternative and replacement text on its own, not to their sum.
constexpr std::size_t max_term_characters = 200;

Result<void> refuse(const char* message) { return std::unexpected(validation_failed(message)); }

// Both ends belong to the range, so a gain of exactly -12 or 18 passes.
bool in_range(float value, float low, float high) { return value >= low && value <= high; }  // NaN fails

// The list is kept by hand: a float added to the preset has to be added here too, or this check
// will not see it.
bool all_finite(const DspPreset& p) {
  const float values[] = {
      p.high_pass.cutoff_hz,     p.high_pass.sample_rate,   p.gain.db,
      p.compressor.threshold_db, p.compressor.ratio,        p.compressor.attack_ms,
      p.compressor.release_ms,   p.compressor.makeup_db,    p.compressor.sample_rate,
      p.expander.threshold_db,   p.expander.ratio,          p.expander.attack_ms,
      p.expander.release_ms,     p.expander.makeup_db,      p.expander.sample_rate,
      p.gate.open_threshold_db,  p.gate.close_threshold_db, p.gate.hold_ms,
      p.gate.release_ms,         p.gate.sample_rate,        p.limiter.threshold_db,
      p.limiter.release_ms,      p.limiter.sample_rate,     p.rnnoise_mix,
  };
  for (float value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// Adds the decibel ranges and upper limits. That attack and release lie above zero is not tested
// here but in validate_dynamics_config, which preset_in_range calls earlier.
bool dynamics_in_range(const DynamicsConfig& c) {
  return in_range(c.threshold_db, -120.0f, 0.0f) && in_range(c.ratio, 1.0f, 100.0f) &&
         in_range(c.makeup_db, -60.0f, 60.0f) && c.attack_ms <= max_stage_time_ms && c.release_ms <= max_stage_time_ms;
}

bool preset_in_range(const DspPreset& p) {
  if (!in_range(p.high_pass.cutoff_hz, min_high_pass_hz, max_high_pass_hz)) return false;
  if (!in_range(p.rnnoise_mix, 0.0f, 1.0f)) return false;
  if (!in_range(p.gain.db, min_gain_db, max_gain_db)) return false;
  for (float rate : {p.high_pass.sample_rate, p.compressor.sample_rate, p.expander.sample_rate, p.gate.sample_rate,
                     p.limiter.sample_rate}) {
    // 48000 has an exact float representation, so a direct comparison is enough and no tolerance
    // is needed.
    if (rate != 48000.0f) return false;
  }
  if (!validate_dynamics_config(p.compressor) || !validate_dynamics_config(p.expander)) return false;
  // The negated form also refuses NaN: NaN > 0 is false, so the negation is true. Testing
  // release_ms <= 0 instead would let NaN through.
  if (!(p.limiter.release_ms > 0.0f)) return false;
  if (!(p.gate.release_ms > 0.0f)) return false;
  if (!(p.gate.hold_ms >= 0.0f)) return false;
  // Equal thresholds pass. Open -48 with close -52 is accepted, while open -52 with close -48 is
  // refused.
  if (!(p.gate.close_threshold_db <= p.gate.open_threshold_db)) return false;
  if (!in_range(p.gate.open_threshold_db, -120.0f, 0.0f) || !in_range(p.gate.close_threshold_db, -120.0f, 0.0f)) {
    return false;
  }
  if (!(p.limiter.release_ms <= max_stage_time_ms && p.gate.release_ms <= max_stage_time_ms &&
        p.gate.hold_ms <= max_stage_time_ms)) {
    return false;
  }
  if (!in_range(p.limiter.threshold_db, -60.0f, 0.0f)) return false;
  return dynamics_in_range(p.compressor) && dynamics_in_range(p.expander);
}

// There is no lower limit, so an empty term passes.
bool term_valid(const std::string& term) {
  return scalar_count(term) <= max_term_characters && !has_control_character(term);
}

}  // namespace

// Units are binary: "500mb" is 500 * 1024 * 1024 = 524288000 bytes and "5gb" is 5 * 1073741824 =
// 5368709120.
std::optional<std::uint64_t> parse_storage_limit(std::string_view text) {
  if (text == "500mb") return std::uint64_t{524288000};
  if (text.size() < 3 || !text.ends_with("gb")) return std::nullopt;
  std::string_view number = text.substr(0, text.size() - 2);
  // Just one sign is removed. "+5gb" reads as 5, "++5gb" fails the digit loop, and "+gb" leaves an
  // empty number.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  for (char ch : number) {
    // from_chars stops at the first character that is no digit and still reports success, so
    // without this loop "1.5gb" would read as 1.
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::uint64_t gigabytes = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), gigabytes);
  // The largest count is 2^34 - 1, because 2^34 times 2^30 is 2^64 and would wrap to 0 in the
  // multiplication below. Longer digit strings already fail in from_chars as out of range.
  if (r.ec != std::errc{} || gigabytes < 1 || gigabytes > 17179869183ull) return std::nullopt;
  return gigabytes * 1073741824ull;
}

Result<void> validate_retry_settings(const RetrySettings& retry) {
  if (retry.additional_retries > 5) return refuse("additional retries must be 0-5");
  if (retry.connect_timeout_ms < min_connect_timeout_ms) return refuse("connect timeout must be at least 8000ms");
  if (retry.request_timeout_ms < min_request_timeout_ms) return refuse("request timeout must be at least 5000ms");
  // A total equal to the request timeout passes. The fixed minimum below is a separate rule:
  // request 5000 with total 50000 gets past this line and is refused there.
  if (retry.total_operation_timeout_ms < retry.request_timeout_ms) {
    return refuse("total timeout must exceed request timeout");
  }
  if (retry.total_operation_timeout_ms < min_total_operation_timeout_ms)
    return refuse("total timeout must be at least 60s");
  return {};
}

Result<void> validate_mic_tune(const MicTune& tune) {
  if (!in_range(tune.gain_db, min_gain_db, max_gain_db)) return refuse("gain must be between -12 and 18 dB");
  if (!in_range(tune.highpass_hz, min_high_pass_hz, max_high_pass_hz)) return refuse("high-pass must be 20-200 Hz");
  if (tune.denoise > 100 || tune.punch > 100) return refuse("denoise and punch must be 0-100");
  return {};
}

// NaN in any of the three fields gives false. There is no upper bound here; for presets
// dynamics_in_range adds it.
bool validate_dynamics_config(const DynamicsConfig& config) {
  return config.ratio >= 1.0f && config.attack_ms > 0.0f && config.release_ms > 0.0f;
}

// An empty result means the groups are accepted. The totals are counted first, so an oversized
// list is refused before single groups are examined.
std::optional<std::string> validate_text_replacements(const std::vector<ReplacementGroup>& groups) {
  std::size_t custom_groups = 0;
  std::size_t rules = 0;
  for (const auto& group : groups) {
    if (!group.preset_id) ++custom_groups;
    // Rules of groups with a preset_id count too, although such a group is refused further down if
    // it has any.
    rules += group.rules.size();
  }
  if (custom_groups > 20 || rules > 100) {
    return "text replacements must not exceed 20 custom groups or 100 custom rules";
  }
  std::unordered_set<std::string> ids;
  bool system_seen = false;
  for (const auto& group : groups) {
    // The insert comes last in the condition, so it runs only for an ID that passed the other
    // tests; its second value is false for a duplicate. The ID limit of 80 is in bytes.
    if (group.id.empty() || group.id.size() > 80 || has_control_character(group.id) || !ids.insert(group.id).second) {
      return "replacement group IDs must be unique and valid";
    }
    if (group.preset_id) {
      if (*group.preset_id != system_group_preset_id || system_seen || !group.rules.empty()) {
        return "unknown, duplicate, or modified system replacement preset";
      }
      system_seen = true;
      // The system group skips the name check, so its name may be blank; its ID was still checked
      // above.
      continue;
    }
    if (is_blank(group.name) || scalar_count(group.name) > 80 || has_control_character(group.name)) {
      return "custom replacement group names must be 1-80 characters";
    }
    for (const auto& rule : group.rules) {
      // Seven alternatives plus the from term make the eight variants of the message.
      if (rule.alternatives.size() > 7) return "text replacement rules must have at most 8 search variants";
      bool terms_valid = term_valid(rule.from) && term_valid(rule.to);
      for (const auto& alternative : rule.alternatives) terms_valid = terms_valid && term_valid(alternative);
      if (!terms_valid) {
        return "text replacement terms must be at most 200 characters and contain no control characters";
      }
    }
  }
  return std::nullopt;
}

Result<void> validate_settings_record(const AppSettings& s) {
  // 1
  if (s.silence_compression.max_pause_ms < min_retained_pause_ms ||
      s.silence_compression.max_pause_ms > max_retained_pause_ms) {
    return refuse("retained pause must be 500-5000ms");
  }
  // 2
  if (theme_tokens::find_accent_preset(s.accent_color) == nullptr) return refuse("invalid accent color");
  // 3
  const bool theme_ok = s.theme == "dark" || s.theme == "light" || s.theme == "system";
  const bool ui_ok = s.ui_language == "ru" || s.ui_language == "en" || s.ui_language == "auto";
  if (!theme_ok || !ui_ok) return refuse("invalid UI language or theme");
  // 4
  const bool limit_ok = s.storage_limit == "unlimited" || parse_storage_limit(s.storage_limit).has_value();
  const bool retention_ok = s.retention == "1d" || s.retention == "3d" || s.retention == "7d" || s.retention == "30d" ||
                            s.retention == "90d" || s.retention == "forever";
  if (!limit_ok || !retention_ok) return refuse("invalid retention or storage limit");
  // 5
  std::unordered_set<std::string> preset_ids;
  for (const auto& preset : s.presets) {
    // The set spans the whole record, so two presets cannot share an ID and active_preset_id
    // points to at most one.
    if (is_blank(preset.id) || !preset_ids.insert(preset.id).second) {
      return refuse("preset IDs must be nonempty and unique");
    }
    if (!all_finite(preset) || !preset_in_range(preset)) return refuse("invalid DSP configuration");
  }
  // 6
  if (is_blank(s.model)) return refuse("model required");
  // 7
  if (auto message = validate_text_replacements(s.text_replacements.groups)) {
    return std::unexpected(validation_failed(std::move(*message)));
  }
  // 8
  bool active_found = false;
  // With an empty preset list nothing is found, so a valid record has at least one preset.
  for (const auto& preset : s.presets) active_found = active_found || preset.id == s.active_preset_id;
  if (!active_found) return refuse("active preset is missing");
  // 9
  for (const auto& preset : s.presets) {
    // Both sets start anew for each preset: two presets may use the same slot IDs, but within one
    // preset a kind appears at most once. A missing kind is accepted.
    std::unordered_set<int> kinds;
    std::unordered_set<std::string> slot_ids;
    for (const auto& slot : preset.order) {
      if (!kinds.insert(static_cast<int>(slot.kind)).second || is_blank(slot.id) || !slot_ids.insert(slot.id).second) {
        return refuse("preset has duplicate filter kinds");
      }
    }
  }
  // 10
  if (s.insertion_mode != "unicode" && s.insertion_mode != "clipboard") {
    return refuse("insertion mode must be unicode or clipboard");
  }
  return {};
}

Result<void> validate_settings(const AppSettings& settings) {
  if (auto ok = validate_retry_settings(settings.retry); !ok) return ok;
  if (auto ok = validate_mic_tune(settings.mic_tune); !ok) return ok;
  return validate_settings_record(settings);
}

}  // namespace murmia::settings
