/*
 * Turns settings into a portable JSON document and merges such a document back over an existing
 * record. Export converts the record to JSON, drops the machine-bound keys and wraps the rest with
 * a format name and version. Import first checks the envelope and the key names, then lays the
 * values over the JSON of the current record, decodes the whole and validates it. Each step
 * returns at its first error, so a caller gets either a complete record or none of the import.
 */
#include "settings_transfer/settings_transfer.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hotkey.h"
#include "json/json_writer.h"
#include "json/record_reader.h"
#include "json/text_reader.h"
#include "settings/settings_decoder.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"

namespace murmia::settings_transfer {

namespace {

using json::Decoded;
using json::Field;
using json::Source;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// This list works in both directions: export erases these keys, and import accepts only keys an
// export would hold, so a document containing `writeSeq` is refused. Adding a key here also makes
// documents that already carry it unreadable.
constexpr std::array<std::string_view, 4> local_keys{"writeSeq", "configRevision", "firstRunComplete",
                                                     "retentionPolicyConfirmed"};

AppError invalid_file(std::string_view message) {
  return validation_failed(fmt::format("Invalid Murmia settings file: {}", message));
}

// The document as read, before its settings are laid over the current record.
struct SettingsFile {
  // The settings stay generic JSON so that the merge can tell which keys the document really
  // contains; a typed record would hide absent ones behind defaults.
  std::string format;
  std::uint32_t version = 0;
  nlohmann::json settings;
};

Decoded<nlohmann::json> read_any_value(Source& source) { return source.take_value(); }

const std::array<Field<SettingsFile>, 3> settings_file_fields{{
    {"format", json::member<&SettingsFile::format, json::read_text>},
    {"version", json::member<&SettingsFile::version, json::read_u32>},
    {"settings", json::member<&SettingsFile::settings, read_any_value>},
}};
const json::RecordDescription<SettingsFile> settings_file_record{"SettingsFile", settings_file_fields, true};

}  // namespace

Result<nlohmann::json> build_export_object(const settings::AppSettings& settings) {
  nlohmann::json object = settings::settings_to_json_value(settings);
  // Erasing by key throws on a JSON value that is not an object, so this test must come before the
  // loop.
  if (!object.is_object()) return std::unexpected(invalid_file("settings must be an object"));
  for (std::string_view key : local_keys) object.erase(std::string(key));
  return object;
}

Result<std::string> export_settings_document(const settings::AppSettings& settings) {
  auto object = build_export_object(settings);
  if (!object) return std::unexpected(object.error());
  std::string text;
  json::JsonWriter writer(text, json::JsonWriter::Layout::indented);
  // The outer members appear in the order of these calls, while the inner ones come sorted from
  // the nlohmann::json object.
  writer.begin_object();
  writer.member("format", settings_file_format);
  writer.member_u64("version", settings_file_version);
  writer.key("settings");
  json::write_value(writer, *object);
  writer.end_object();
  return text;
}

Result<settings::AppSettings> parse_settings_file(std::string_view text, const settings::AppSettings& current) {
  // The size is taken before byte-order marks are stripped, so they count too; exactly 1,048,576
  // bytes still pass.
  if (text.size() > max_settings_file_bytes) return std::unexpected(invalid_file("file exceeds 1 MiB"));
  while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());

  auto document = json::decode_text(
      text, [](Source& source) { return json::read_record(source, settings_file_record); }, max_settings_file_depth);
  if (!document) return std::unexpected(invalid_file(document.error().message));
  if (document->format != settings_file_format || document->version != settings_file_version) {
    return std::unexpected(invalid_file("unsupported format or version"));
  }
  if (!document->settings.is_object()) return std::unexpected(invalid_file("settings must be an object"));

  // Only the key names of this default record matter; its values are never merged.
  auto transferable = build_export_object(settings::default_app_settings());
  if (!transferable) return std::unexpected(transferable.error());
  // Without this test an empty object would pass the loop below and look like a successful import
  // that changed nothing.
  if (document->settings.empty()) return std::unexpected(invalid_file("empty settings or unknown fields"));
  // One unknown key refuses the whole document. Only top-level names are compared here; nested
  // content is left to the decoder.
  for (const auto& [key, value] : document->settings.items()) {
    if (!transferable->contains(key)) return std::unexpected(invalid_file("empty settings or unknown fields"));
  }

  // Starting from the full current record keeps the machine-bound keys and every setting the
  // document omits.
  nlohmann::json merged = settings::settings_to_json_value(current);
  if (!merged.is_object()) return std::unexpected(invalid_file("settings must be an object"));
  // Nested objects are not combined: an imported `textReplacements` with one group leaves none of
  // the current groups. The values are moved out, so the document is spent afterwards.
  for (auto& [key, value] : document->settings.items()) merged[key] = std::move(value);

  auto decoded = settings::deserialize_app_settings_value(std::move(merged));
  if (!decoded) return std::unexpected(invalid_file(decoded.error().message));
  settings::AppSettings result = std::move(*decoded);

  // What the history may hold is this machine's decision; an import never changes it.
  result.retention = current.retention;
  result.storage_limit = current.storage_limit;
  // The merge brought over the current number, so a record at 41 would otherwise return 41.
  result.write_seq = 0;
  // Comes before validation, which then sees the normalized mode.
  settings::normalize_insertion_mode(result);

  // Checks the final record, including the limits just restored. Errors from here on are passed
  // through without the "Invalid Murmia settings file" prefix.
  if (auto ok = settings::validate_settings(result); !ok) return std::unexpected(ok.error());
  if (auto hotkey = hotkey_parse_error(result.hotkey); !hotkey) return std::unexpected(hotkey.error());
  return result;
}

}  // namespace murmia::settings_transfer
