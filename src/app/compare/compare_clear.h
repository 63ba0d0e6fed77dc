// Throwing the comparison away: the clip and the latest run's results are forgotten and every comparison audio
// file of the audio folder is deleted. The usage rows of comparison requests stay, as does the compare
// generation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/session/app_context.h"
#include "core/app_error.h"
#include "platform/app.h"

namespace murmia::compare {

// Every file name the comparison writes begins with it.
inline constexpr std::string_view compare_file_prefix = "model-compare.";

// Deletes the entries directly inside `folder` whose name (as lossy UTF-8, compared byte for byte) begins with
// "model-compare.", by their raw names, and goes on after every failure. Answers what could not be done, in
// listing order: the folder's path when it cannot be listed (a missing folder is nothing to do and is not
// created), or the full path of each entry that could not be deleted (a folder among them: it is never
// removed). An entry that vanished after the listing counts as deleted. Blocking; takes no lock, logs nothing.
std::vector<std::string> remove_compare_audio(const std::filesystem::path& folder);

// The clear itself, on a thread that may block. Refused with TranscriptionInProgress, changing nothing, while a
// clip is recorded, a run or another clear is busy, or a comparison file is in use. Otherwise a running run is
// told to cancel, the state is cleared, and the files are removed with the busy flag set and no lock held;
// StorageFailed "could not remove compare audio: {}" lists what remained. Every outcome publishes the state and
// lets an exit that waited for the clear proceed. Writes nothing to the log.
Result<void> run_compare_clear_job(const platform::AppHandle& app);

// The command clear_model_compare: the job on the blocking pool, awaited. "null" when done; a job that did not
// complete gives StorageFailed with the runtime's text.
Result<std::string> clear_model_compare(const platform::AppHandle& app);

}  // namespace murmia::compare
