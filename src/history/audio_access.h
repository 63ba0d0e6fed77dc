// Which real file a recording's stored audio names stand for, when a page plays it or a retry or reprocessing
// reads it. A stored name counts only as a bare file name in the audio folder (`resolve_audio_file`), only an
// existing regular file is taken (links followed), and its canonical path must lie inside the canonical audio
// folder, so no row can make the program read a file elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/uuid.h"
#include "history/history_store.h"

namespace murmia::history {

// The canonical path of the first candidate that names an existing regular file; none when no candidate does (a
// refused name, a missing or unreadable entry and a folder are passed over). A failing canonicalisation is
// StorageFailed with the system's text, and a file whose canonical path leaves the canonical audio folder ends the
// search with StorageFailed "audio path escaped" (later candidates are not tried).
Result<std::optional<std::filesystem::path>> ensure_within_audio_dir(const std::filesystem::path& audio_dir,
                                                                     const std::vector<std::string>& candidates);

// The same rule for one stored name; an absent name resolves to none.
Result<std::optional<std::filesystem::path>> resolve_reprocess_audio(const std::filesystem::path& audio_dir,
                                                                     const std::optional<std::string>& stored);

// Playback and retries read the processed copy first, then the captured file; absent names are left out.
std::vector<std::string> playback_candidates(const HistoryRecording& recording);

// StorageFailed "original audio missing" when there is no path.
Result<std::filesystem::path> require_original_audio(const std::optional<std::filesystem::path>& path);

// StorageFailed "invalid recording id" when the text is no UUID.
Result<Uuid> parse_recording_id(std::string_view id);

}  // namespace murmia::history
