/*
 * Produces the settings the program starts with: defaults if there is no file, otherwise the
 * decoded file, brought up to the current revision and checked. load_settings_file runs the steps
 * in a fixed order: read, decode, back up, migrate, validate, save. Text that cannot be decoded,
 * or a record that fails validation, goes to damaged_file, which keeps a copy and answers with
 * defaults. apply_history_recording_count is meant for the result afterwards and relies on the
 * settings_file_existed flag set here.
 */
#include "settings/startup_load.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/uuid.h"
#include "platform/text.h"
#include "settings/settings_decoder.h"
#include "settings/settings_file.h"
#include "settings/settings_validation.h"

namespace murmia::settings {

namespace {

// Has to equal the rate preset_in_range demands, or presets built with it would fail validation.
constexpr float preset_rate = 48000.0f;
// Only name collisions use up attempts; other errors end the backup at once.
constexpr int backup_attempts = 3;

DynamicsConfig dynamics(float threshold, float ratio, float attack, float release, float makeup) {
  return DynamicsConfig{threshold, ratio, attack, release, makeup, preset_rate};
}

// "Not there" covers a missing file and a missing folder on the way to it.
bool is_not_found(const platform::IoError& error) { return error.code == ENOENT || error.code == ENOTDIR; }

// Invalid UTF-8 is reported as a storage failure, not as a damaged file, so the load ends with an
// error and neither a backup nor defaults follow.
Result<std::string> read_settings_text(const platform::Path& path) {
  auto text = platform::sys_fs().read_to_string(path);
  if (!text) return std::unexpected(storage_failed(text.error().text));
  if (!platform::is_valid_utf8(*text)) return std::unexpected(storage_failed("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Values are only raised. A total below 180000 jumps to 720000, so 60000 becomes 720000 while
// 200000 stays. These floors for request and total lie above the validation minimums, so they also
// change values that would pass.
void raise_retry_timeouts(RetrySettings& retry) {
  if (retry.request_timeout_ms < 20000) retry.request_timeout_ms = 20000;
  if (retry.total_operation_timeout_ms < 180000) retry.total_operation_timeout_ms = 720000;
  if (retry.connect_timeout_ms < 8000) retry.connect_timeout_ms = 8000;
}

Result<void> check_record(const AppSettings& settings) {
  if (auto ok = validate_retry_settings(settings.retry); !ok) return ok;
  if (auto ok = validate_mic_tune(settings.mic_tune); !ok) return ok;
  return validate_settings(settings);
}

// The copy comes first, and if it fails the error is returned instead of defaults, so a later save
// cannot replace the only copy of the user's text. The settings file itself is not touched here.
Result<LoadedSettings> damaged_file(const platform::Path& path, std::string_view text) {
  if (auto copy = backup_settings_file(path, "corrupt", text); !copy) return std::unexpected(copy.error());
  LoadedSettings out;
  out.settings = default_app_settings();
  out.settings.retention_policy_confirmed = false;
  out.settings_recovered = true;
  out.settings_file_existed = true;
  return out;
}

}  // namespace

// A reference for the comparison in migrate_builtin_presets, not a preset offered to users. The
// comparison is exact, so changing any value here would make stored presets miss their upgrade.
DspPreset earlier_stt_optimized_preset() {
  DspPreset preset;
  preset.id = "stt-optimized";
  preset.name = "Качество (медленнее)";
  preset.order = {
      {"highpass", FilterKind::high_pass, true},
      {"rnnoise", FilterKind::rnnoise, true},
      {"compressor", FilterKind::compressor, true},
      {"expander", FilterKind::expander, true},
      {"gain", FilterKind::gain, true},
      {"gate", FilterKind::gate, false},
      {"limiter", FilterKind::limiter, true},
  };
  preset.high_pass = {70.0f, preset_rate};
  preset.compressor = dynamics(-22.0f, 2.5f, 8.0f, 80.0f, 2.0f);
  preset.expander = dynamics(-50.0f, 1.6f, 8.0f, 180.0f, 0.0f);
  preset.gain = {1.5f};
  preset.gate = {-48.0f, -52.0f, 250.0f, 200.0f, preset_rate};
  preset.limiter = {-1.0f, 40.0f, preset_rate};
  preset.rnnoise_mix = 1.0f;
  return preset;
}

// Starts from the current built-in preset and overwrites some fields. Fields not set here, such as
// the compressor's attack and release, follow the built-in one, so editing that preset also
// changes what counts as the earlier version.
DspPreset earlier_stt_fast_preset() {
  DspPreset preset = builtin_stt_fast_preset();
  // The gate switch is carried over from the built-in preset, because the order list is replaced
  // as a whole below; it stays false if there is no gate slot.
  bool gate_enabled = false;
  for (const auto& slot : preset.order) {
    if (slot.kind == FilterKind::gate) {
      gate_enabled = slot.enabled;
      break;
    }
  }
  preset.order = {
      {"highpass", FilterKind::high_pass, true},    {"rnnoise", FilterKind::rnnoise, false},
      {"expander", FilterKind::expander, false},    {"gate", FilterKind::gate, gate_enabled},
      {"compressor", FilterKind::compressor, true}, {"gain", FilterKind::gain, true},
      {"limiter", FilterKind::limiter, true},
  };
  preset.high_pass.cutoff_hz = 80.0f;
  preset.compressor.threshold_db = -16.8f;
  preset.compressor.ratio = 1.546f;
  preset.compressor.makeup_db = 0.36f;
  preset.expander.threshold_db = -44.0f;
  preset.expander.ratio = 1.2f;
  preset.gain.db = 1.5f;
  return preset;
}

void migrate_add_fast_preset(AppSettings& settings) {
  bool has_fast = false;
  for (const auto& preset : settings.presets) has_fast = has_fast || preset.id == "stt-fast";
  // A stored "stt-fast" preset is kept as it is; adding a second one would break the rule that
  // preset IDs are unique.
  if (!has_fast) settings.presets.insert(settings.presets.begin(), builtin_stt_fast_preset());
  if (settings.active_preset_id == "stt-optimized") settings.active_preset_id = "stt-fast";
}

// Only presets equal to a known version are affected, so edited ones stay. For a revision 1 file
// with "stt-optimized" active and no fast preset, migrate_add_fast_preset inserts the built-in
// fast one and makes it active; it then matches current_fast here, and "stt-optimized" becomes
// active again.
void migrate_builtin_presets(AppSettings& settings) {
  const DspPreset earlier_optimized = earlier_stt_optimized_preset();
  for (auto& preset : settings.presets) {
    if (preset.id == "stt-optimized" && preset == earlier_optimized) preset = builtin_stt_optimized_preset();
  }
  if (settings.active_preset_id != "stt-fast" || settings.presets.empty()) return;
  const DspPreset current_fast = builtin_stt_fast_preset();
  const DspPreset earlier_fast = earlier_stt_fast_preset();
  for (const auto& preset : settings.presets) {
    if (preset.id == "stt-fast" && (preset == current_fast || preset == earlier_fast)) {
      settings.active_preset_id = "stt-optimized";
      return;
    }
  }
}

void migrate_remove_imported_presets(AppSettings& settings) {
  std::erase_if(settings.presets, [](const DspPreset& preset) { return preset.id == "obs-imported"; });
  if (settings.active_preset_id == "obs-imported") settings.active_preset_id = "stt-optimized";
  // Without this refill a file that held just the imported preset would end up with an empty list
  // and fail the active preset check.
  if (settings.presets.empty()) settings.presets = {builtin_stt_fast_preset(), builtin_stt_optimized_preset()};
}

// Writes bytes to a new file next to the settings file, for example settings.json.bak-<uuid>, and
// returns its path. On a failed write, flush or close it tries to remove the partial copy and
// reports the original error.
Result<platform::Path> backup_settings_file(const platform::Path& settings_path, std::string_view kind,
                                            std::string_view bytes) {
  std::string file_name = settings_path.filename().string();
  if (file_name.empty() || !platform::is_valid_utf8(file_name)) file_name = "settings.json";
  platform::Fs& fs = platform::sys_fs();
  for (int attempt = 0; attempt < backup_attempts; ++attempt) {
    auto uuid = new_uuid_v4();
    if (!uuid) return std::unexpected(storage_failed(uuid.error().text));
    const platform::Path copy =
        settings_path.parent_path() / fmt::format("{}.{}-{}", file_name, kind, uuid->to_string());
    // create_new makes an existing file an error instead of overwriting it, so an earlier backup
    // is never lost; EEXIST leads to another try with a fresh UUID.
    auto file = fs.open(copy, platform::OpenMode{.write = true, .create_new = true});
    if (!file) {
      if (file.error().code == EEXIST) continue;
      return std::unexpected(storage_failed(file.error().text));
    }
    auto written = file->write_all(bytes);
    // Flushed before success is reported, because the caller goes on to replace the original on
    // the strength of this copy.
    if (written) written = file->sync_all();
    if (!written) {
      (void)file->close();
      (void)fs.remove_file(copy);
      return std::unexpected(storage_failed(written.error().text));
    }
    if (auto closed = file->close(); !closed) {
      (void)fs.remove_file(copy);
      return std::unexpected(storage_failed(closed.error().text));
    }
    return copy;
  }
  return std::unexpected(storage_failed("could not create a unique settings backup"));
}

Result<LoadedSettings> load_settings_file(const platform::Path& settings_path) {
  platform::Fs& fs = platform::sys_fs();
  if (auto meta = fs.metadata(settings_path, platform::Follow::yes); !meta) {
    // Only a missing file means "no settings yet". Running on defaults after any other failure would let the
    // next save overwrite the user's real file.
    if (!is_not_found(meta.error())) return std::unexpected(storage_failed(meta.error().text));
    // Nothing is written to disk on this path, and the two flags keep their LoadedSettings
    // defaults.
    LoadedSettings out;
    out.settings = default_app_settings();
    return out;
  }

  auto text = read_settings_text(settings_path);
  if (!text) return std::unexpected(text.error());

  auto decoded = decode_settings_file_text(*text);
  if (!decoded) return damaged_file(settings_path, *text);
  AppSettings settings = std::move(*decoded);

  // Taken before the steps below change config_revision, so they all test the revision found in
  // the file.
  const std::uint32_t revision = settings.config_revision;
  bool migrated = false;
  if (revision < current_config_revision) {
    // The backup precedes the changes, and a failure ends the load with the old file intact. From
    // revision 4 on it uses the text already read.
    if (revision >= 4) {
      if (auto copy = backup_settings_file(settings_path, "bak", *text); !copy) return std::unexpected(copy.error());
    } else if (auto meta = fs.metadata(settings_path, platform::Follow::yes); meta) {
      // Files this old are copied from their bytes as they stand now.
      auto fresh = fs.read_to_string(settings_path);
      if (!fresh) return std::unexpected(storage_failed(fresh.error().text));
      if (auto copy = backup_settings_file(settings_path, "bak", *fresh); !copy) {
        return std::unexpected(copy.error());
      }
    } else if (!is_not_found(meta.error())) {
      // Reached when an old file can no longer be examined. If it has just vanished there is
      // nothing to copy, and the migration goes on without a backup.
      return std::unexpected(storage_failed(meta.error().text));
    }

    // The steps add up: a file of revision 3 skips the first two and runs the rest in this order.
    if (revision <= 1) migrate_add_fast_preset(settings);
    if (revision <= 2) raise_retry_timeouts(settings.retry);
    if (revision <= 3) normalize_insertion_mode(settings);
    if (revision <= 4) migrate_builtin_presets(settings);
    if (revision <= 5) {
      migrate_remove_imported_presets(settings);
      settings.config_revision = 6;
    }
    if (revision <= 6) {
      // Matches the exact text "1gb"; other limits such as "2gb" stay.
      if (settings.storage_limit == "1gb") settings.storage_limit = "5gb";
      settings.config_revision = 8;
    }
    normalize_insertion_mode(settings);
    settings.config_revision = current_config_revision;
    migrated = true;
  }

  // Done for files of the current revision too: a stored 3000 would otherwise fail the 8000
  // minimum and cost the user the whole record. The old value is kept because it decides below
  // whether to save.
  const std::uint64_t stored_connect_timeout = settings.retry.connect_timeout_ms;
  if (stored_connect_timeout < 8000) settings.retry.connect_timeout_ms = 8000;

  // What gets copied is the text as read, not the migrated record. A file that fails here after a
  // migration can thus have both a "bak" and a "corrupt" copy.
  if (!check_record(settings)) return damaged_file(settings_path, *text);

  if (migrated || stored_connect_timeout < 8000) {
    // The record in memory is good either way; the old file is upgraded again at the next start.
    (void)save_settings_file(settings, settings_path);
  }

  LoadedSettings out;
  // Has to be read before the next line moves settings away.
  out.settings_recovered = !settings.retention_policy_confirmed;
  out.settings = std::move(settings);
  out.settings_file_existed = true;
  return out;
}

// For a start without a settings file: existing recordings mean the defaults must not count as a
// confirmed retention policy. With a file present, count is not called; if count fails, loaded
// stays unchanged and the error is returned.
Result<void> apply_history_recording_count(LoadedSettings& loaded, const std::function<Result<std::int64_t>()>& count) {
  if (loaded.settings_file_existed) return {};
  auto recordings = count();
  if (!recordings) return std::unexpected(recordings.error());
  if (*recordings > 0) {
    loaded.settings.retention_policy_confirmed = false;
    loaded.settings_recovered = true;
  }
  return {};
}

}  // namespace murmia::settings
