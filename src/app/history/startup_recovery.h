// What a start does with the previous run's leftovers before any dictation can begin: staged deletions are
// restored or finished, cancelled recordings cleaned up, interrupted captures repaired and marked, the audio
// maintenance run and the last comparison clip number found. Runs once on the main thread, before the context
// exists: the store is used directly and no event is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "history/history_store.h"
#include "settings/startup_load.h"
#include "settings_model/app_settings.h"

namespace murmia::app_history {

inline constexpr std::string_view staged_delete_marker = ".murmia-delete-pending-";
// Sample bytes a capture file may hold after its 44-byte header.
inline constexpr std::uint64_t capture_sample_limit = 74'999'868;

// From the retention confirmation check on; answers the highest comparison clip number. `loaded` is the settings
// load, whose `settings_recovered` may be raised here.
Result<std::uint64_t> run_startup_recovery(history::HistoryStore& store, const std::filesystem::path& audio_dir,
                                           settings::LoadedSettings& loaded);

// Repairs the row's partial capture ("<final>.tmp" of a ".wav" name) into its final file when no final file
// exists; sets the row's duration from the audio it finds. True when the audio reached the capture size limit.
bool salvage_partial_capture(const std::filesystem::path& audio_dir, history::HistoryRecording& row);

// Staged deletions of the audio folder: a referenced name whose file is missing is renamed back, an unreferenced
// one deleted; `is_referenced` is asked about an unstaged name that is valid text. Names are matched and acted on as
// their raw bytes; messages show them as lossy text.
Result<void> recover_staged_deletions(const std::filesystem::path& audio_dir,
                                      const std::function<bool(const std::string&)>& is_referenced);

// The highest "model-compare.<n>..." clip number in the folder, 0 when none.
Result<std::uint64_t> scan_compare_clip_number(const std::filesystem::path& audio_dir);

Result<void> startup_orphan_cleanup(history::HistoryStore& store, const std::filesystem::path& audio_dir);
Result<void> startup_retention_pass(history::HistoryStore& store, const std::filesystem::path& audio_dir,
                                    const settings::AppSettings& settings);

}  // namespace murmia::app_history
