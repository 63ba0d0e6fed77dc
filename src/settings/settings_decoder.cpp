/*
 * Turns settings JSON into typed records by table: a field table gives each member's key, its
 * reader and, where the member may be missing, a function that fills in a value. The entry points
 * near the end run the same readers over a text, an owned tree or a borrowed tree. Nested records
 * are reached through the readers named in the tables, and a failure is returned in place of the
 * record. Text replacements take a further step after reading, where an older flat rule list
 * becomes groups. Table order matters, because array forms and the index functions count
 * positions.
 */
#include "settings/settings_decoder.h"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "json/record_reader.h"
#include "json/text_reader.h"
#include "json/value_source.h"
#include "text_replacements/replacement_rules.h"

namespace murmia::settings {

namespace {

// Readers and helpers of this file only; the field tables below name them before their definitions.
Decoded<HighPassConfig> read_high_pass_config(Source& source);
Decoded<DynamicsConfig> read_dynamics_config(Source& source);
Decoded<GateConfig> read_gate_config(Source& source);
Decoded<LimiterConfig> read_limiter_config(Source& source);
// None for null.
Decoded<std::optional<std::vector<ReplacementGroup>>> read_replacement_groups(Source& source);
std::string default_ui_language();
// Turns an older flat rule list into groups: a run of the built-in "russian-formal" rules becomes the enabled
// system group between "legacy-before" and "legacy-after"; without such a run everything goes into
// "legacy-custom", followed by the disabled system group.
TextReplacementSettings migrate_legacy_replacement_rules(bool enabled, std::vector<TextReplacementRule> legacy);

using json::Field;
using json::member;
using json::RecordDescription;

// Every member of `fields` with a value when absent keeps it; the positions in `required` lose it. Records whose
// array form requires members the object form may leave out read the array form with this second table.
template <class Record, std::size_t N>
std::array<Field<Record>, N> array_form_fields(const std::array<Field<Record>, N>& fields,
                                               std::initializer_list<std::size_t> required) {
  // Works on a copy, so the object form keeps its optional members.
  auto out = fields;
  // Positions are not range-checked and must be below N. They are plain numbers, so moving a
  // member within its table means correcting the list passed in here.
  for (std::size_t index : required) out[index].absent = nullptr;
  return out;
}

template <class Record>
Decoded<Record> read_two_forms(Source& source, const RecordDescription<Record>& object_form,
                               const RecordDescription<Record>& array_form) {
  // The peek only chooses the table; read_record still reads the value from its start. Everything
  // that is not an array, a number or a text included, goes to the object form.
  auto kind = source.peek();
  if (!kind) return json::decode_failure(std::move(kind.error()));
  return json::read_record(source, *kind == json::Kind::array ? array_form : object_form);
}

// An unknown name is an ordinary result here, not an error: it yields one past the last position.
// For the four members of MicTune, "gainDb" gives 0, "punch" gives 3 and a foreign name gives 4.
template <class Record>
std::size_t index_or_count(const RecordDescription<Record>& record, std::string_view name) {
  return json::field_index(record, name).value_or(record.fields.size());
}

// The strict counterpart of index_or_count: a foreign name becomes an error that quotes it and
// lists the keys the record accepts.
template <class Record>
Decoded<std::size_t> index_or_unknown(const RecordDescription<Record>& record, std::string_view name) {
  if (auto index = json::field_index(record, name)) return *index;
  return json::decode_failure(
      json::DecodeError{fmt::format("unknown field {}, expected {}", json::quoted_name(name), json::record_keys_list(record))});
}

// ---- AccentColor, RetrySettings, SilenceCompressionSettings, MicTune

const std::array<Field<AccentColor>, 2> accent_color_fields{{
    {"family", member<&AccentColor::family, json::read_text>},
    {"shade", member<&AccentColor::shade, json::read_u16>},
}};
const RecordDescription<AccentColor> accent_color_record{"AccentColor", accent_color_fields};

// No member has a value when absent, so a retry object must carry all seven; leaving one out does
// not fall back to a default.
const std::array<Field<RetrySettings>, 7> retry_fields{{
    {"automaticRetries", member<&RetrySettings::automatic_retries, json::read_flag>},
    {"additionalRetries", member<&RetrySettings::additional_retries, json::read_u32>},
    {"connectTimeoutMs", member<&RetrySettings::connect_timeout_ms, json::read_u64>},
    {"requestTimeoutMs", member<&RetrySettings::request_timeout_ms, json::read_u64>},
    {"initialRetryDelayMs", member<&RetrySettings::initial_retry_delay_ms, json::read_u64>},
    {"maxRetryDelayMs", member<&RetrySettings::max_retry_delay_ms, json::read_u64>},
    {"totalOperationTimeoutMs", member<&RetrySettings::total_operation_timeout_ms, json::read_u64>},
}};
const RecordDescription<RetrySettings> retry_record{"RetrySettings", retry_fields};

// Each member falls back on its own: an empty object reads as enabled with a 2000 ms pause, and
// {"enabled": false} keeps the 2000. AppSettings repeats the same pair for a wholly absent
// `silenceCompression`, so change both places together.
const std::array<Field<SilenceCompressionSettings>, 2> silence_fields{{
    {"enabled", member<&SilenceCompressionSettings::enabled, json::read_flag>,
     [](SilenceCompressionSettings& s) { s.enabled = true; }},
    {"maxPauseMs", member<&SilenceCompressionSettings::max_pause_ms, json::read_u32>,
     [](SilenceCompressionSettings& s) { s.max_pause_ms = 2000; }},
}};
const RecordDescription<SilenceCompressionSettings> silence_record{"SilenceCompressionSettings", silence_fields, true};

const std::array<Field<MicTune>, 4> mic_tune_fields{{
    {"gainDb", member<&MicTune::gain_db, json::read_f32>},
    {"highpassHz", member<&MicTune::highpass_hz, json::read_f32>},
    {"denoise", member<&MicTune::denoise, json::read_u8>},
    {"punch", member<&MicTune::punch, json::read_u8>},
}};
const RecordDescription<MicTune> mic_tune_record{"MicTune", mic_tune_fields};

// ---- Enumerations by name

constexpr std::array<std::string_view, 4> cue_preset_names{"classic", "short", "soft", "warm"};
// Parallel to cue_preset_names by index, so both arrays must keep the same length and order. Four
// names share three values: "short" is accepted at index 1 but reads as classic, so the difference
// is gone once the record is decoded.
constexpr std::array<CuePreset, 4> cue_preset_values{CuePreset::classic, CuePreset::classic, CuePreset::soft,
                                                     CuePreset::warm};
// The order must match the enumerators of TranscriptionProvider, because
// read_transcription_provider casts the index of the found name straight to the enum.
constexpr std::array<std::string_view, 2> provider_names{"openrouter", "openai"};
// Tied to FilterKind in the same way: read_filter_kind casts the index, so a name inserted in the
// middle without the matching enumerator would shift the kinds after it.
constexpr std::array<std::string_view, 7> filter_kind_names{"highPass", "rnnoise", "gain",   "compressor",
                                                            "expander", "gate",    "limiter"};

// ---- Presets

const std::array<Field<HighPassConfig>, 2> high_pass_fields{{
    {"cutoffHz", member<&HighPassConfig::cutoff_hz, json::read_f32>},
    {"sampleRate", member<&HighPassConfig::sample_rate, json::read_f32>},
}};
const RecordDescription<HighPassConfig> high_pass_record{"HighPassConfig", high_pass_fields};

const std::array<Field<GainConfig>, 1> gain_fields{{
    {"db", member<&GainConfig::db, json::read_f32>},
}};
const RecordDescription<GainConfig> gain_record{"GainConfig", gain_fields};

// One table serves both the compressor and the expander of a preset, so a member added or made
// optional here changes both.
const std::array<Field<DynamicsConfig>, 6> dynamics_fields{{
    {"thresholdDb", member<&DynamicsConfig::threshold_db, json::read_f32>},
    {"ratio", member<&DynamicsConfig::ratio, json::read_f32>},
    {"attackMs", member<&DynamicsConfig::attack_ms, json::read_f32>},
    {"releaseMs", member<&DynamicsConfig::release_ms, json::read_f32>},
    {"makeupDb", member<&DynamicsConfig::makeup_db, json::read_f32>},
    {"sampleRate", member<&DynamicsConfig::sample_rate, json::read_f32>},
}};
const RecordDescription<DynamicsConfig> dynamics_record{"DynamicsConfig", dynamics_fields};

const std::array<Field<GateConfig>, 5> gate_fields{{
    {"openThresholdDb", member<&GateConfig::open_threshold_db, json::read_f32>},
    {"closeThresholdDb", member<&GateConfig::close_threshold_db, json::read_f32>},
    {"holdMs", member<&GateConfig::hold_ms, json::read_f32>},
    {"releaseMs", member<&GateConfig::release_ms, json::read_f32>},
    {"sampleRate", member<&GateConfig::sample_rate, json::read_f32>},
}};
const RecordDescription<GateConfig> gate_record{"GateConfig", gate_fields};

const std::array<Field<LimiterConfig>, 3> limiter_fields{{
    {"thresholdDb", member<&LimiterConfig::threshold_db, json::read_f32>},
    {"releaseMs", member<&LimiterConfig::release_ms, json::read_f32>},
    {"sampleRate", member<&LimiterConfig::sample_rate, json::read_f32>},
}};
const RecordDescription<LimiterConfig> limiter_record{"LimiterConfig", limiter_fields};

const std::array<Field<FilterSlot>, 3> filter_slot_fields{{
    {"id", member<&FilterSlot::id, json::read_text>},
    {"kind", member<&FilterSlot::kind, read_filter_kind>},
    {"enabled", member<&FilterSlot::enabled, json::read_flag>},
}};
const RecordDescription<FilterSlot> filter_slot_record{"FilterSlot", filter_slot_fields};

// The too-short text counts ten members although nine make a complete preset: the tenth has a value when absent.
const std::array<Field<DspPreset>, 10> dsp_preset_fields{{
    {"id", member<&DspPreset::id, json::read_text>},
    {"name", member<&DspPreset::name, json::read_text>},
    {"order", member<&DspPreset::order, read_filter_slots>},
    {"highPass", member<&DspPreset::high_pass, read_high_pass_config>},
    {"gain", member<&DspPreset::gain, read_gain_config>},
    {"compressor", member<&DspPreset::compressor, read_dynamics_config>},
    {"expander", member<&DspPreset::expander, read_dynamics_config>},
    {"gate", member<&DspPreset::gate, read_gate_config>},
    {"limiter", member<&DspPreset::limiter, read_limiter_config>},
    {"rnnoiseMix", member<&DspPreset::rnnoise_mix, json::read_f32>, [](DspPreset& p) { p.rnnoise_mix = 1.0f; }},
}};
const RecordDescription<DspPreset> dsp_preset_record{"DspPreset", dsp_preset_fields};

// ---- Text replacements

const std::array<Field<TextReplacementRule>, 4> rule_fields{{
    {"from", member<&TextReplacementRule::from, json::read_text>},
    {"alternatives", member<&TextReplacementRule::alternatives, json::deserialize_text_list>,
     [](TextReplacementRule& r) { r.alternatives.clear(); }},
    {"to", member<&TextReplacementRule::to, json::read_text>},
    {"caseSensitive", member<&TextReplacementRule::case_sensitive, json::read_flag>,
     [](TextReplacementRule& r) { r.case_sensitive = false; }},
}};
// Only `from` and `to` are required. In array form the alternatives stand between them, so ["a",
// "b"] puts "b" where the list of alternatives is expected; with an empty list it is ["a", [],
// "b"].
const RecordDescription<TextReplacementRule> rule_record{"TextReplacementRule", rule_fields};

// Shared by the rules of a group, the older flat list and the standalone rule text. Members left
// out are filled in before the rules are compared, so a rule without `caseSensitive` can still
// equal a built-in one that has it false.
Decoded<std::vector<TextReplacementRule>> read_rule_list(Source& source) {
  return json::read_list<TextReplacementRule>(source, [](Source& s) { return json::read_record(s, rule_record); });
}

// `id` and `enabled` must be given, so a group is never switched on or off by omission. A group
// without `rules` is valid and simply empty.
const std::array<Field<ReplacementGroup>, 5> group_fields{{
    {"id", member<&ReplacementGroup::id, json::read_text>},
    {"name", member<&ReplacementGroup::name, json::read_text>, [](ReplacementGroup& g) { g.name.clear(); }},
    {"enabled", member<&ReplacementGroup::enabled, json::read_flag>},
    {"presetId", member<&ReplacementGroup::preset_id, json::read_optional_text>,
     [](ReplacementGroup& g) { g.preset_id.reset(); }},
    {"rules", member<&ReplacementGroup::rules, read_rule_list>, [](ReplacementGroup& g) { g.rules.clear(); }},
}};
const RecordDescription<ReplacementGroup> group_record{"ReplacementGroup", group_fields, true};

// The stored form: an older file holds a flat rule list beside (or instead of) the groups. A list that is absent
// or null is "not present"; an empty one is present.
struct Stored {
  // Replacements are off when the stored object does not say otherwise.
  bool enabled = false;
  std::optional<std::vector<ReplacementGroup>> groups;
  std::optional<std::vector<TextReplacementRule>> rules;
};

// Keeps three cases apart: null gives an empty optional, [] gives an optional holding an empty
// list, and anything else must read as a rule list. The null has to be taken from the source
// explicitly, since peeking does not consume it.
Decoded<std::optional<std::vector<TextReplacementRule>>> read_optional_rule_list(Source& source) {
  auto kind = source.peek();
  if (!kind) return json::decode_failure(std::move(kind.error()));
  if (*kind == json::Kind::null) {
    if (auto ok = source.take_null(); !ok) return json::decode_failure(std::move(ok.error()));
    return std::optional<std::vector<TextReplacementRule>>();
  }
  auto rules = read_rule_list(source);
  if (!rules) return json::decode_failure(std::move(rules.error()));
  return std::optional<std::vector<TextReplacementRule>>(std::move(*rules));
}

// `groups` and `rules` are at positions 1 and 2, the numbers handed to array_form_fields below;
// keep them in step when reordering.
const std::array<Field<Stored>, 3> stored_fields{{
    {"enabled", member<&Stored::enabled, json::read_flag>, [](Stored& s) { s.enabled = false; }},
    {"groups", member<&Stored::groups, read_replacement_groups>, [](Stored& s) { s.groups.reset(); }},
    {"rules", member<&Stored::rules, read_optional_rule_list>, [](Stored& s) { s.rules.reset(); }},
}};
const RecordDescription<Stored> stored_record{"Stored", stored_fields, true};
// In the array form both lists stand by position (null allowed) and an array that ends before them is too short.
const auto stored_array_fields = array_form_fields(stored_fields, {1, 2});
// Here [true, null, []] is complete and holds an empty flat list, while [true] ends too early. The
// array table is copied from stored_fields during start-up, and objects in one source file are
// initialised from top to bottom, so it has to stay below that table and above this description.
const RecordDescription<Stored> stored_array_record{"Stored", stored_array_fields, true};

// ---- AppSettings

const std::array<Field<AppSettings>, 30> app_settings_fields{{
    {"hotkey", member<&AppSettings::hotkey, json::read_text>},
    {"startWithWindows", member<&AppSettings::start_with_windows, json::read_flag>},
    {"closeToTray", member<&AppSettings::close_to_tray, json::read_flag>},
    {"notifications", member<&AppSettings::notifications, json::read_flag>},
    {"cuePreset", member<&AppSettings::cue_preset, read_cue_preset>,
     [](AppSettings& s) { s.cue_preset = CuePreset::classic; }},
    {"inputDevice", member<&AppSettings::input_device, json::read_text>},
    {"keepOriginalRecordings", member<&AppSettings::keep_original_recordings, json::read_flag>},
    {"theme", member<&AppSettings::theme, json::read_text>},
    {"accentColor", member<&AppSettings::accent_color, read_accent_color>,
     [](AppSettings& s) { s.accent_color = default_accent_color(); }},
    {"language", member<&AppSettings::language, json::read_text>},
    {"model", member<&AppSettings::model, json::read_text>},
    {"transcriptionProvider", member<&AppSettings::transcription_provider, read_transcription_provider>,
     [](AppSettings& s) { s.transcription_provider = TranscriptionProvider::openrouter; }},
    {"customModel", member<&AppSettings::custom_model, json::read_optional_text>,
     [](AppSettings& s) { s.custom_model.reset(); }},
    {"insertionMode", member<&AppSettings::insertion_mode, json::read_text>},
    {"retention", member<&AppSettings::retention, json::read_text>},
    {"storageLimit", member<&AppSettings::storage_limit, json::read_text>},
    {"retentionPolicyConfirmed", member<&AppSettings::retention_policy_confirmed, json::read_flag>,
     [](AppSettings& s) { s.retention_policy_confirmed = true; }},
    {"debugLogging", member<&AppSettings::debug_logging, json::read_flag>},
    {"retry", member<&AppSettings::retry, read_retry_settings>},
    {"textReplacements", member<&AppSettings::text_replacements, read_text_replacements>,
     [](AppSettings& s) { s.text_replacements = default_text_replacements(); }},
    {"silenceCompression", member<&AppSettings::silence_compression, read_silence_compression>,
     [](AppSettings& s) {
       // Used only when the whole member is absent; an object that is present but incomplete is
       // completed by silence_fields instead.
       s.silence_compression = SilenceCompressionSettings{true, 2000};
     }},
    {"activePresetId", member<&AppSettings::active_preset_id, json::read_text>},
    {"presets", member<&AppSettings::presets, read_dsp_presets>},
    {"firstRunComplete", member<&AppSettings::first_run_complete, json::read_flag>},
    {"configRevision", member<&AppSettings::config_revision, json::read_u32>,
     [](AppSettings& s) { s.config_revision = 0; }},
    {"micTune", member<&AppSettings::mic_tune, read_mic_tune>,
     [](AppSettings& s) {
       // Applies only when `micTune` is missing altogether. A `micTune` object that is present
       // must carry all four members, because mic_tune_fields gives none of them a value when
       // absent.
       s.mic_tune = MicTune{1.5f, 80.0f, 0, 18};
     }},
    {"uiLanguage", member<&AppSettings::ui_language, json::read_text>,
     [](AppSettings& s) { s.ui_language = default_ui_language(); }},
    {"autoUpdateEnabled", member<&AppSettings::auto_update_enabled, json::read_flag>,
     [](AppSettings& s) { s.auto_update_enabled = true; }},
    {"compareModels", member<&AppSettings::compare_models, json::deserialize_text_list>,
     [](AppSettings& s) { s.compare_models = default_compare_models(); }},
    {"writeSeq", member<&AppSettings::write_seq, json::read_u64>, [](AppSettings& s) { s.write_seq = 0; }},
}};
// Members without a fill-in function, such as `hotkey`, `retry` and `presets`, make the whole
// record fail when they are missing. A new member therefore needs a value when absent, or settings
// saved before it existed stop loading.
const RecordDescription<AppSettings> app_settings_record{"AppSettings", app_settings_fields};
// `customModel` may be left out of an object but holds its place in an array.
const auto app_settings_array_fields = array_form_fields(app_settings_fields, {12});
// Position 12 is `customModel`, counting from `hotkey` at 0. The last member without a fallback is
// `firstRunComplete` at position 23, so an array needs at least 24 elements; the six after it may
// be left off the end. New members belong at the end, or the positions of older arrays shift.
const RecordDescription<AppSettings> app_settings_array_record{"AppSettings", app_settings_array_fields};

// ---- The legacy conversion

constexpr std::string_view legacy_custom_id = "legacy-custom";
constexpr std::string_view legacy_before_id = "legacy-before";
constexpr std::string_view legacy_after_id = "legacy-after";
// All converted groups carry this one name, so when a list is split the parts before and after the
// run differ only by id.
constexpr std::string_view legacy_group_name = "Custom";

// Converted groups are enabled, because the flat list had no switch per rule and its rules were
// all in force. They have no preset id, so they are not mistaken for the system group.
ReplacementGroup legacy_group(std::string_view id, std::vector<TextReplacementRule> rules) {
  return ReplacementGroup{std::string(id), std::string(legacy_group_name), true, std::nullopt, std::move(rules)};
}

// Overrides whatever state the built-in group comes with; each caller decides whether its rules
// take effect.
ReplacementGroup system_group(bool enabled) {
  ReplacementGroup group = system_replacement_group();
  group.enabled = enabled;
  return group;
}

// The first start of a run of `preset` inside `legacy`, if any.
std::optional<std::size_t> find_preset_run(const std::vector<TextReplacementRule>& legacy,
                                           const std::vector<TextReplacementRule>& preset) {
  // A match needs the whole preset, contiguous and in order, with each rule equal in full. One
  // edited, missing or inserted rule means no run, and the rules are then kept as custom ones.
  const std::size_t k = preset.size();
  const std::size_t n = legacy.size();
  // Without the first test an empty preset would match at position 0 and switch the system group
  // on for every list.
  if (k == 0 || n < k) return std::nullopt;
  // With 5 rules and a preset of 3, the starts tried are 0, 1 and 2. Adding k to s, not
  // subtracting it from n, keeps the unsigned arithmetic from wrapping.
  for (std::size_t s = 0; s + k <= n; ++s) {
    bool equal = true;
    for (std::size_t j = 0; j < k && equal; ++j) equal = legacy[s + j] == preset[j];
    if (equal) return s;
  }
  return std::nullopt;
}

// Decides between the two stored layouts. The record has already been read at this point; the
// source is used only to build the error.
Decoded<TextReplacementSettings> resolve(Source& source, Stored stored) {
  // Presence counts, not content: two empty lists are refused too, while a null beside a list is
  // fine.
  if (stored.groups && stored.rules) {
    return json::decode_failure(source.error("replacement groups and legacy rules cannot coexist"));
  }
  // Covers the flat list and also the case of neither list. {"enabled": true} alone becomes
  // enabled settings whose single group is the disabled system group.
  if (!stored.groups) {
    return migrate_legacy_replacement_rules(
        stored.enabled, stored.rules ? std::move(*stored.rules) : std::vector<TextReplacementRule>{});
  }
  TextReplacementSettings out{stored.enabled, std::move(*stored.groups)};
  // The system group is recognised by its preset id, not by its id or name, so a renamed one still
  // counts. Groups keep their stored order and their own enabled state.
  bool has_preset_group = false;
  for (const auto& group : out.groups) {
    if (group.preset_id && *group.preset_id == system_group_preset_id) has_preset_group = true;
  }
  // Added switched off at the end, so the group can be offered without starting to change anyone's
  // text.
  if (!has_preset_group) out.groups.push_back(system_group(false));
  return out;
}

// The tree is this function's own parameter, so texts moved out of it during decoding are not
// missed by the caller. The reader is a template argument and its result type must be T.
template <class T, Decoded<T> (*Read)(Source&)>
Decoded<T> consume(nlohmann::json value) {
  return json::decode_value(value, Read);
}

// Takes the tree by const reference, for callers that still need it afterwards; the price is that
// texts are copied.
template <class T, Decoded<T> (*Read)(Source&)>
Decoded<T> borrow(const nlohmann::json& value) {
  return json::decode_value_arg(value, Read);
}

}  // namespace

namespace {

// Reopening the unnamed namespace continues the same one, so these are the definitions of the
// readers declared at the top, which dsp_preset_fields had to name earlier.
Decoded<HighPassConfig> read_high_pass_config(Source& source) { return json::read_record(source, high_pass_record); }

Decoded<DynamicsConfig> read_dynamics_config(Source& source) { return json::read_record(source, dynamics_record); }

Decoded<GateConfig> read_gate_config(Source& source) { return json::read_record(source, gate_record); }

Decoded<LimiterConfig> read_limiter_config(Source& source) { return json::read_record(source, limiter_record); }

// The result is nested: the outer part tells whether reading worked, the inner one whether a list
// was present. An empty list stays present, which resolve relies on to tell it from null.
Decoded<std::optional<std::vector<ReplacementGroup>>> read_replacement_groups(Source& source) {
  auto kind = source.peek();
  if (!kind) return json::decode_failure(std::move(kind.error()));
  if (*kind == json::Kind::null) {
    if (auto ok = source.take_null(); !ok) return json::decode_failure(std::move(ok.error()));
    return std::optional<std::vector<ReplacementGroup>>();
  }
  auto groups = json::read_list<ReplacementGroup>(source, [](Source& s) { return json::read_record(s, group_record); });
  if (!groups) return json::decode_failure(std::move(groups.error()));
  return std::optional<std::vector<ReplacementGroup>>(std::move(*groups));
}

std::string default_ui_language() { return "auto"; }

// Splits the flat list around the first built-in run. With a preset of 3 and the list a, p0, p1,
// p2, b the run starts at 1 and ends before 4: a goes into "legacy-before", the three become the
// enabled system group, and b goes into "legacy-after". This order keeps the rules in their former
// sequence. `enabled` is the overall switch and passes through unchanged.
TextReplacementSettings migrate_legacy_replacement_rules(bool enabled, std::vector<TextReplacementRule> legacy) {
  const std::vector<TextReplacementRule> preset = text_replacements::builtin_russian_formal_rules();
  TextReplacementSettings out;
  out.enabled = enabled;
  if (auto start = find_preset_run(legacy, preset)) {
    const std::size_t s = *start;
    // One past the run. A second copy of the preset further on is not searched for and stays among
    // the rules after it.
    const std::size_t after = s + preset.size();
    // A run at the very start leaves nothing before it, and then no empty group is made.
    if (s > 0) {
      out.groups.push_back(legacy_group(
          legacy_before_id, {std::make_move_iterator(legacy.begin()), std::make_move_iterator(legacy.begin() + s)}));
    }
    // The matched rules are dropped from the list, since the system group brings its own. It is
    // enabled because those rules were in use until now.
    out.groups.push_back(system_group(true));
    if (after < legacy.size()) {
      out.groups.push_back(legacy_group(
          legacy_after_id, {std::make_move_iterator(legacy.begin() + after), std::make_move_iterator(legacy.end())}));
    }
    return out;
  }
  // An empty list produces no custom group, only the disabled system group below.
  if (!legacy.empty()) out.groups.push_back(legacy_group(legacy_custom_id, std::move(legacy)));
  out.groups.push_back(system_group(false));
  return out;
}

}  // namespace

// ---- Readers

Decoded<AccentColor> read_accent_color(Source& source) { return json::read_record(source, accent_color_record); }
Decoded<RetrySettings> read_retry_settings(Source& source) { return json::read_record(source, retry_record); }
Decoded<SilenceCompressionSettings> read_silence_compression(Source& source) {
  return json::read_record(source, silence_record);
}
Decoded<MicTune> read_mic_tune(Source& source) { return json::read_record(source, mic_tune_record); }

Decoded<CuePreset> read_cue_preset(Source& source) {
  auto index = json::read_variant(source, cue_preset_names);
  if (!index) return json::decode_failure(std::move(index.error()));
  // The index goes through the value table and is not cast, because there are more names than
  // presets.
  return cue_preset_values[*index];
}

Decoded<TranscriptionProvider> read_transcription_provider(Source& source) {
  auto index = json::read_variant(source, provider_names);
  if (!index) return json::decode_failure(std::move(index.error()));
  // The cast relies on the index staying within provider_names, whose order mirrors the enum.
  return static_cast<TranscriptionProvider>(*index);
}

Decoded<FilterKind> read_filter_kind(Source& source) {
  auto index = json::read_variant(source, filter_kind_names);
  if (!index) return json::decode_failure(std::move(index.error()));
  return static_cast<FilterKind>(*index);
}

// An empty list is accepted, and nothing here compares preset ids with each other or with
// `activePresetId`.
Decoded<std::vector<DspPreset>> read_dsp_presets(Source& source) {
  return json::read_list<DspPreset>(source, [](Source& s) { return json::read_record(s, dsp_preset_record); });
}

Decoded<std::vector<FilterSlot>> read_filter_slots(Source& source) {
  return json::read_list<FilterSlot>(source, [](Source& s) { return json::read_record(s, filter_slot_record); });
}

Decoded<GainConfig> read_gain_config(Source& source) { return json::read_record(source, gain_record); }

// Despite the singular name the text must hold a list, even for one rule. The rules come back as
// they are, without conversion into groups.
Decoded<std::vector<TextReplacementRule>> deserialize_text_replacement_rule(std::string_view text) {
  return json::decode_text(text, read_rule_list);
}

// Reading and conversion are separate steps because the layout is known only after all members
// have been seen: `rules` may come before or after `groups`. Every path into the settings passes
// through here, so callers see groups only.
Decoded<TextReplacementSettings> read_text_replacements(Source& source) {
  auto stored = read_two_forms(source, stored_record, stored_array_record);
  if (!stored) return json::decode_failure(std::move(stored.error()));
  return resolve(source, std::move(*stored));
}

Decoded<AppSettings> read_app_settings(Source& source) {
  return read_two_forms(source, app_settings_record, app_settings_array_record);
}

// ---- Name tables

std::size_t app_settings_field_index(std::string_view name) { return index_or_count(app_settings_record, name); }
// Positions are those of the field table: "automaticRetries" is 0, "totalOperationTimeoutMs" is 6
// and an unknown name gives 7. Callers must test for the count before using the result as an
// index.
std::size_t retry_settings_field_index(std::string_view name) { return index_or_count(retry_record, name); }
std::size_t mic_tune_field_index(std::string_view name) { return index_or_count(mic_tune_record, name); }
std::size_t dsp_preset_field_index(std::string_view name) { return index_or_count(dsp_preset_record, name); }
std::size_t filter_slot_field_index(std::string_view name) { return index_or_count(filter_slot_record, name); }
std::size_t gate_config_field_index(std::string_view name) { return index_or_count(gate_record, name); }
// Returns an error for a foreign name where the functions above return the count, so a misspelt
// "maxPause" is reported and not passed over.
Decoded<std::size_t> silence_compression_field_index(std::string_view name) {
  return index_or_unknown(silence_record, name);
}
Decoded<std::size_t> visit_replacement_group_field(std::string_view name) {
  return index_or_unknown(group_record, name);
}

// ---- Inputs

Decoded<AppSettings> decode_settings_file_text(std::string_view text) {
  return json::decode_text(text, [](Source& s) { return read_app_settings(s); });
}

Decoded<AppSettings> deserialize_app_settings_value(nlohmann::json value) {
  return consume<AppSettings, read_app_settings>(std::move(value));
}
// decode_settings_argument comes in here; the command's arguments outlive the call unchanged.
Decoded<AppSettings> deserialize_app_settings_arg(const nlohmann::json& value) {
  return borrow<AppSettings, read_app_settings>(value);
}
Decoded<CuePreset> deserialize_cue_preset_arg(const nlohmann::json& value) {
  return borrow<CuePreset, read_cue_preset>(value);
}
Decoded<TranscriptionProvider> deserialize_transcription_provider(nlohmann::json value) {
  return consume<TranscriptionProvider, read_transcription_provider>(std::move(value));
}
Decoded<TranscriptionProvider> deserialize_transcription_provider_arg(const nlohmann::json& value) {
  return borrow<TranscriptionProvider, read_transcription_provider>(value);
}
Decoded<SilenceCompressionSettings> deserialize_silence_compression_arg(const nlohmann::json& value) {
  return borrow<SilenceCompressionSettings, read_silence_compression>(value);
}
Decoded<MicTune> deserialize_mic_tune_arg(const nlohmann::json& value) { return borrow<MicTune, read_mic_tune>(value); }
Decoded<std::vector<DspPreset>> deserialize_dsp_presets_arg(const nlohmann::json& value) {
  return borrow<std::vector<DspPreset>, read_dsp_presets>(value);
}
// Runs the same conversion as the file reader, so an argument that holds a flat rule list also
// comes back as groups.
Decoded<TextReplacementSettings> deserialize_text_replacements_arg(const nlohmann::json& value) {
  return borrow<TextReplacementSettings, read_text_replacements>(value);
}

Decoded<FilterKind> deserialize_filter_kind_arg(const nlohmann::json& value) {
  return borrow<FilterKind, read_filter_kind>(value);
}
Decoded<GainConfig> deserialize_gain_config(nlohmann::json value) {
  return consume<GainConfig, read_gain_config>(std::move(value));
}
// A successful result can still be empty, for a null value; test both levels before using the
// list.
Decoded<std::optional<std::vector<ReplacementGroup>>> deserialize_replacement_groups(nlohmann::json value) {
  return consume<std::optional<std::vector<ReplacementGroup>>, read_replacement_groups>(std::move(value));
}
Decoded<std::optional<std::vector<ReplacementGroup>>> deserialize_replacement_groups_arg(const nlohmann::json& value) {
  return borrow<std::optional<std::vector<ReplacementGroup>>, read_replacement_groups>(value);
}
// Null is refused here, unlike for the groups above, because the plain list reader has no case for
// it.
Decoded<std::vector<TextReplacementRule>> deserialize_replacement_rules_arg(const nlohmann::json& value) {
  return borrow<std::vector<TextReplacementRule>, read_rule_list>(value);
}

// None of the readers calls this, so a decoded record keeps its stored text until a caller applies
// it. The comparison is exact: "Auto" stays as it is, and running it twice changes nothing more
// because "unicode" is not among the replaced texts.
void normalize_insertion_mode(AppSettings& settings) {
  const std::string& mode = settings.insertion_mode;
  if (mode == "auto" || mode == "sendinput" || mode == "clipboard") settings.insertion_mode = "unicode";
}

}  // namespace murmia::settings
