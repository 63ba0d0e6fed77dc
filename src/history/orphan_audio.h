// The clean-up of the audio folder: files no row refers to, and staged files an interrupted delete left behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_error.h"
#include "history/history_store.h"
#include "history/retention.h"

namespace murmia::history {

// "filter-sample.wav", or a "filter-preview..." name that is not a generated preview's: the filter sample's own
// files, which the orphan clean-up leaves.
bool is_filter_artifact_name(std::string_view name);

// Removes audio files no row refers to and settles staged files left by an interrupted delete (renamed back while
// a row still names them, removed otherwise). A file that cannot be settled now (held open, its name taken) is
// logged with its paths and left for a later pass; only a failing database or folder listing fails the call. A
// missing audio folder is success.
Result<void> cleanup_orphan_audio(HistoryStore& store, const std::filesystem::path& audio_dir,
                                  const ProtectedNames& protected_names);

}  // namespace murmia::history
