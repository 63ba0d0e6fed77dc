// The start-up load of "settings.json": a missing file gives the defaults, a damaged one is copied aside
// ("corrupt") and replaced by defaults in memory, an older one is copied aside ("bak") and migrated step by step
// to the current revision, checked and written back. Runs once, on the main thread, before the history opens.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/app_error.h"
#include "platform/fs.h"
#include "settings_model/app_settings.h"

namespace murmia::settings {

struct LoadedSettings {
  AppSettings settings;
  // Holds retention back until the user has confirmed the retention policy again.
  bool settings_recovered = false;
  bool settings_file_existed = false;
};

// Only a file that is not there means "no file": any other failure to look at it, to read it, or bytes that are
// not UTF-8 fail with StorageFailed and leave the file untouched. A failed backup fails the load too.
Result<LoadedSettings> load_settings_file(const platform::Path& settings_path);

// Once the history is open: with no settings file beside a non-empty history, the defaults must not let retention
// delete old recordings before the user confirms the policy. `count` (the history's recording count) is asked
// only when there was no file. Nothing is written.
Result<void> apply_history_recording_count(LoadedSettings& loaded, const std::function<Result<std::int64_t>()>& count);

// Copies `bytes` to "<file name>.<kind>-<uuid>" beside the settings file, flushed; returns the copy's path.
Result<platform::Path> backup_settings_file(const platform::Path& settings_path, std::string_view kind,
                                            std::string_view bytes);

// The migration steps, each changing the record in place.
void migrate_add_fast_preset(AppSettings& settings);
void migrate_builtin_presets(AppSettings& settings);
void migrate_remove_imported_presets(AppSettings& settings);

// The built-in presets as earlier versions wrote them; a stored preset equal to one of them was never edited.
DspPreset earlier_stt_optimized_preset();
DspPreset earlier_stt_fast_preset();

}  // namespace murmia::settings
