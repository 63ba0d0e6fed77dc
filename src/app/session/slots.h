// Admission of a recording to transcription, and removal of every audio file of a recording id.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "core/recording_id.h"

namespace murmia::session {

// The most attempts one run can make: the first and at most five retries.
inline constexpr std::size_t max_attempts_per_run = 6;

// TranscriptionInProgress while a comparison is busy or the id already runs; StorageFailed "usage journal
// recovery is pending" when the queued usage records plus six per running transcription (this one included)
// would pass the queue's 256. Holds the queue lock, then the running set's, only for the check and the insert.
Result<void> reserve_transcription_slot(AppContext& ctx, const RecordingId& recording_id);

// Removes the recording's raw, processed and both upload files with their ".tmp" companions, and its staged
// deletions. Names are built from the id's canonical UUID text, the form files are written under; an id that is
// no UUID removes nothing. Never fails: problems are logged.
void remove_recording_audio_files(const std::filesystem::path& audio_dir, const RecordingId& recording_id);

// Removes one file; a missing file counts as removed, any other failure is logged ("remove discarded audio").
void remove_discarded_audio(const std::filesystem::path& path);
// The file, then the same path with its last extension replaced by "wav.tmp" ("x.raw.wav" -> "x.raw.wav.tmp").
// An empty path does nothing.
void remove_capture_temp_file(const std::filesystem::path& path);

}  // namespace murmia::session
