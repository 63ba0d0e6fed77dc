// The body of a dictation's pipeline once its recording is admitted: filters, the processed file on the row, the
// provider and key, the upload file, the attempts, the replacements, the completed row and the hand-over of the
// text. Every step that writes the row or moves the session first checks that the dictation is still current.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/session/dictation_stream.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace murmia::processing {

// Test seams; none in the program.
struct ProcessingHooks {
  std::function<void()> attempt_check_and_apply;  // handed to the attempt reporter
  std::function<void()> after_provider_answer;    // once an answer has arrived
};

// The in-memory samples, else those of the WAV; AudioProcessingFailed "capture contains no audio samples" when
// both are empty.
Result<std::vector<float>> require_capture_audio(std::vector<float> samples, const std::filesystem::path& path);

// Ok once the text was handed to delivery; Cancelled when the dictation was cancelled or superseded on the way.
// Blocks the calling worker; the filter and upload-file jobs run on the blocking pool.
// With a stream and no samples, the stream's files stand for the filters and the upload file when the run's
// settings snapshot selects the preset and silence settings the stream was made with; otherwise the samples are
// read from the raw file and everything is computed here.
Result<void> process_recording(std::vector<float> samples, const platform::AppHandle& app, RecordingId recording_id,
                               platform::CancelSignal cancel, std::uint64_t generation,
                               const ProcessingHooks& hooks = {},
                               std::shared_ptr<session::StreamedDictation> stream = nullptr);

}  // namespace murmia::processing
