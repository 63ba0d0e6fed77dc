/*
 * Turns a settings record into JSON by walking it once in write_settings, a template that needs
 * just a small set of calls: key, begin and end of objects and arrays, and scalars. With a
 * JsonWriter behind those calls the walk yields text, compact or indented; with TreeBuilder it
 * yields a nlohmann value. The smaller templates write a single member or a nested object and call
 * each other downwards, from record to group to rule. The position in the output lives in the
 * writer object, so a key call has to come directly before its value, and a begin needs its
 * matching end.
 */
#include "settings/settings_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "json/json_writer.h"

namespace murmia::settings {

namespace {

using json::JsonWriter;

// Builds the value tree through the same calls the text writer takes, so the member set cannot drift.
class TreeBuilder {
 public:
  // Moves the tree out, so a builder serves for one record. Call it after the last end_object,
  // when stack_ is empty and no pointer into root_ is in use.
  nlohmann::json take() { return std::move(root_); }

  // An opened container is stored in its parent while still empty and then filled in place, so
  // closing it is no more than dropping a pointer.
  void begin_object() { open(nlohmann::json::object()); }
  void begin_array() { open(nlohmann::json::array()); }
  void end_object() { stack_.pop_back(); }
  void end_array() { stack_.pop_back(); }
  // The name is copied and waits for the next put into an object; a put into an array does not
  // look at it.
  void key(std::string_view name) { key_ = std::string(name); }
  void string(std::string_view text) { put(nlohmann::json(std::string(text))); }
  void boolean(bool value) { put(nlohmann::json(value)); }
  void null() { put(nlohmann::json(nullptr)); }
  void u64(std::uint64_t value) { put(nlohmann::json(value)); }
  void f32(float value) {
    // The tree itself holds null here, rather than a NaN number that would turn into null only on
    // printing.
    if (std::isfinite(value)) {
      put(nlohmann::json(static_cast<double>(value)));
    } else {
      put(nlohmann::json(nullptr));
    }
  }

 private:
  // Stores a value where the walk stands and returns its address inside the tree: as the root when
  // nothing is open, at the end of an open array, or under key_ in an open object. For
  // "retry":{"automaticRetries":true} the object goes in under retry, open puts its address on
  // stack_, and true then lands in that object.
  nlohmann::json* put(nlohmann::json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      // The address is taken after push_back because growth can move the elements. Addresses on
      // stack_ stay valid: an array grows only while it is the innermost open container, so none
      // of its elements is on the stack at that moment.
      return &parent.back();
    }
    nlohmann::json& slot = parent[key_];  // a repeated key replaces the earlier value
    slot = std::move(value);
    return &slot;
  }
  void open(nlohmann::json value) { stack_.push_back(put(std::move(value))); }

  nlohmann::json root_;
  // The open containers, outermost first, as pointers into root_. They own nothing, and closing a
  // container when none is open would be undefined behaviour.
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// The writer is a template parameter, so JsonWriter and TreeBuilder need no common base class,
// just the same call names.
template <class W>
void member_string(W& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.string(text);
}
template <class W>
void member_bool(W& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}
template <class W>
void member_u64(W& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.u64(value);
}
template <class W>
void member_f32(W& w, std::string_view key, float value) {
  w.key(key);
  w.f32(value);
}
// An absent text becomes null and the key stays, unlike the empty lists in write_rule and
// write_group, where the key is left out as well.
template <class W>
void member_optional(W& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}
template <class W>
void string_list(W& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& text : list) w.string(text);
  w.end_array();
}

// A rule without alternatives lacks that member: from "a" and to "b" give
// {"from":"a","to":"b","caseSensitive":false}.
template <class W>
void write_rule(W& w, const TextReplacementRule& rule) {
  w.begin_object();
  member_string(w, "from", rule.from);
  if (!rule.alternatives.empty()) {
    w.key("alternatives");
    string_list(w, rule.alternatives);
  }
  member_string(w, "to", rule.to);
  member_bool(w, "caseSensitive", rule.case_sensitive);
  w.end_object();
}

// A group with a presetId has to have no rules to pass validation, so a valid one ends after that
// member.
template <class W>
void write_group(W& w, const ReplacementGroup& group) {
  w.begin_object();
  member_string(w, "id", group.id);
  member_string(w, "name", group.name);
  member_bool(w, "enabled", group.enabled);
  member_optional(w, "presetId", group.preset_id);
  if (!group.rules.empty()) {
    w.key("rules");
    w.begin_array();
    for (const auto& rule : group.rules) write_rule(w, rule);
    w.end_array();
  }
  w.end_object();
}

// Shared by compressor and expander. It writes the key too, so it has to be called directly inside
// an open object.
template <class W>
void write_dynamics(W& w, std::string_view key, const DynamicsConfig& c) {
  w.key(key);
  w.begin_object();
  member_f32(w, "thresholdDb", c.threshold_db);
  member_f32(w, "ratio", c.ratio);
  member_f32(w, "attackMs", c.attack_ms);
  member_f32(w, "releaseMs", c.release_ms);
  member_f32(w, "makeupDb", c.makeup_db);
  member_f32(w, "sampleRate", c.sample_rate);
  w.end_object();
}

template <class W>
void write_preset(W& w, const DspPreset& p) {
  w.begin_object();
  member_string(w, "id", p.id);
  member_string(w, "name", p.name);
  w.key("order");
  w.begin_array();
  // The array keeps the sequence of p.order. A slot carries just id, kind and switch; the filter
  // parameters follow as separate objects and are written even when a slot is disabled or absent.
  for (const auto& slot : p.order) {
    w.begin_object();
    member_string(w, "id", slot.id);
    member_string(w, "kind", filter_kind_name(slot.kind));
    member_bool(w, "enabled", slot.enabled);
    w.end_object();
  }
  w.end_array();
  w.key("highPass");
  w.begin_object();
  member_f32(w, "cutoffHz", p.high_pass.cutoff_hz);
  member_f32(w, "sampleRate", p.high_pass.sample_rate);
  w.end_object();
  w.key("gain");
  w.begin_object();
  member_f32(w, "db", p.gain.db);
  w.end_object();
  write_dynamics(w, "compressor", p.compressor);
  write_dynamics(w, "expander", p.expander);
  w.key("gate");
  w.begin_object();
  member_f32(w, "openThresholdDb", p.gate.open_threshold_db);
  member_f32(w, "closeThresholdDb", p.gate.close_threshold_db);
  member_f32(w, "holdMs", p.gate.hold_ms);
  member_f32(w, "releaseMs", p.gate.release_ms);
  member_f32(w, "sampleRate", p.gate.sample_rate);
  w.end_object();
  w.key("limiter");
  w.begin_object();
  member_f32(w, "thresholdDb", p.limiter.threshold_db);
  member_f32(w, "releaseMs", p.limiter.release_ms);
  member_f32(w, "sampleRate", p.limiter.sample_rate);
  w.end_object();
  member_f32(w, "rnnoiseMix", p.rnnoise_mix);
  w.end_object();
}

// The order of these calls is the member order of the text forms, so moving a line changes the
// settings file. A new field needs one call here to appear in text and tree alike.
template <class W>
void write_settings(W& w, const AppSettings& s) {
  w.begin_object();
  member_string(w, "hotkey", s.hotkey);
  member_bool(w, "startWithWindows", s.start_with_windows);
  member_bool(w, "closeToTray", s.close_to_tray);
  member_bool(w, "notifications", s.notifications);
  member_string(w, "cuePreset", cue_preset_name(s.cue_preset));
  member_string(w, "inputDevice", s.input_device);
  member_bool(w, "keepOriginalRecordings", s.keep_original_recordings);
  member_string(w, "theme", s.theme);
  w.key("accentColor");
  w.begin_object();
  member_string(w, "family", s.accent_color.family);
  member_u64(w, "shade", s.accent_color.shade);
  w.end_object();
  member_string(w, "language", s.language);
  member_string(w, "model", s.model);
  member_string(w, "transcriptionProvider", transcription_provider_name(s.transcription_provider));
  member_optional(w, "customModel", s.custom_model);
  member_string(w, "insertionMode", s.insertion_mode);
  member_string(w, "retention", s.retention);
  member_string(w, "storageLimit", s.storage_limit);
  member_bool(w, "retentionPolicyConfirmed", s.retention_policy_confirmed);
  member_bool(w, "debugLogging", s.debug_logging);
  w.key("retry");
  w.begin_object();
  member_bool(w, "automaticRetries", s.retry.automatic_retries);
  member_u64(w, "additionalRetries", s.retry.additional_retries);
  member_u64(w, "connectTimeoutMs", s.retry.connect_timeout_ms);
  member_u64(w, "requestTimeoutMs", s.retry.request_timeout_ms);
  member_u64(w, "initialRetryDelayMs", s.retry.initial_retry_delay_ms);
  member_u64(w, "maxRetryDelayMs", s.retry.max_retry_delay_ms);
  member_u64(w, "totalOperationTimeoutMs", s.retry.total_operation_timeout_ms);
  w.end_object();
  w.key("textReplacements");
  w.begin_object();
  member_bool(w, "enabled", s.text_replacements.enabled);
  w.key("groups");
  w.begin_array();
  for (const auto& group : s.text_replacements.groups) write_group(w, group);
  w.end_array();
  w.end_object();
  w.key("silenceCompression");
  w.begin_object();
  member_bool(w, "enabled", s.silence_compression.enabled);
  member_u64(w, "maxPauseMs", s.silence_compression.max_pause_ms);
  w.end_object();
  member_string(w, "activePresetId", s.active_preset_id);
  w.key("presets");
  w.begin_array();
  for (const auto& preset : s.presets) write_preset(w, preset);
  w.end_array();
  member_bool(w, "firstRunComplete", s.first_run_complete);
  member_u64(w, "configRevision", s.config_revision);
  w.key("micTune");
  w.begin_object();
  member_f32(w, "gainDb", s.mic_tune.gain_db);
  member_f32(w, "highpassHz", s.mic_tune.highpass_hz);
  member_u64(w, "denoise", s.mic_tune.denoise);
  member_u64(w, "punch", s.mic_tune.punch);
  w.end_object();
  member_string(w, "uiLanguage", s.ui_language);
  member_bool(w, "autoUpdateEnabled", s.auto_update_enabled);
  w.key("compareModels");
  string_list(w, s.compare_models);
  member_u64(w, "writeSeq", s.write_seq);
  w.end_object();
}

}  // namespace

// Whatever out already holds is kept, so a caller can embed the record in a longer text but has to
// clear a reused buffer itself.
void serialize_app_settings(const AppSettings& settings, std::string& out) {
  JsonWriter writer(out, JsonWriter::Layout::compact);
  write_settings(writer, settings);
}

std::string serialize_app_settings(const AppSettings& settings) {
  std::string out;
  // Just a starting capacity; a record is longer than this and the string grows as needed.
  out.reserve(128);
  serialize_app_settings(settings, out);
  return out;
}

void serialize_app_settings_pretty(const AppSettings& settings, std::string& out) {
  JsonWriter writer(out, JsonWriter::Layout::indented);
  write_settings(writer, settings);
}

std::string serialize_app_settings_pretty(const AppSettings& settings) {
  std::string out;
  out.reserve(128);
  serialize_app_settings_pretty(settings, out);
  return out;
}

nlohmann::json settings_to_json_value(const AppSettings& settings) {
  TreeBuilder builder;
  write_settings(builder, settings);
  return builder.take();
}

// An error is handed on unchanged, and no text is built for it.
std::expected<std::string, AppError> serialize_settings_reply(const Result<AppSettings>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return serialize_app_settings(*reply);
}

void serialize_string_list(const std::vector<std::string>& list, std::string& out) {
  JsonWriter writer(out, JsonWriter::Layout::compact);
  string_list(writer, list);
}

void serialize_f32_entry(std::string_view key, float value, std::string& out) {
  json::append_json_string(out, key);
  out.push_back(':');
  json::append_f32_text(out, value);
}

}  // namespace murmia::settings
