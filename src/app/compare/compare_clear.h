// Throwing the comparison away: the clip and the latest run's results are forgotten and every comparison audio
// file of the audio folder is deleted. The usage rows of comparison requests stay, as does the compare
// generation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "history/audio_file.h"
#include "platform/app.h"

namespace murmia::compare {

// Every file name the comparison writes begins with it.
inline constexpr std::string_view compare_file_prefix = history::compare_clip_prefix;

// Forgets the clip and the latest run under the comparison-state lock, then publishes the state; no file is
// touched and no busy check is made. The caller holds no lock of the context.
void clear_and_publish_compare_state(const platform::AppHandle& app);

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
