// One stored recording sent again: its audio prepared anew (for a manual reprocess the raw capture filtered with
// the active preset into a new processed file), transcribed with the current settings, and handed to the
// finalisation that writes the row. Until the row is marked as processing, a failure changes nothing on it and
// removes every file the run made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/retry/history_retry.h"
#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "history/history_store.h"
#include "platform/app.h"
#include "settings_model/app_settings.h"

namespace murmia::retry {

// The run behind run_history_retry, which has admitted it already. Registers its cancel signal under the
// recording id; run_history_retry removes the entry afterwards.
Result<history::HistoryRecording> reprocess_recording(const platform::AppHandle& app, const RecordingId& recording_id,
                                                      bool manual, const HistoryRetryHooks& hooks = {});

// StorageFailed "audio missing" when there is no path.
Result<std::filesystem::path> require_stored_audio(const std::optional<std::filesystem::path>& path);

// The filter job: the source read, resampled to 48 kHz when it is not, filtered with the preset and written to
// `output` through its temporary name. A source without samples is AudioProcessingFailed "capture contains no
// audio samples".
Result<void> refilter_recording_audio(const std::filesystem::path& source, const std::filesystem::path& output,
                                      const settings::DspPreset& preset);

// The upload job: the 16 kHz upload file written next to the source ("x.wav" -> "x.stt.wav"), its path answered.
Result<std::filesystem::path> prepare_retry_upload(const std::filesystem::path& source, std::uint32_t max_pause_ms,
                                                   bool enabled);

}  // namespace murmia::retry
