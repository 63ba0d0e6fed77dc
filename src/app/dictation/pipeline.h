// One detached task per saved dictation recording, from its raw WAV to delivered text: the preparation job, the
// admission to transcription, the processing, the slot's release, and the outcome of the current dictation
// (Failed with a notification, or Cancelled); a superseded dictation only has the files its row does not list
// removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/processing/processing.h"
#include "app/session/app_context_fwd.h"
#include "app/session/dictation_stream.h"
#include "core/app_error.h"
#include "core/recording_id.h"
#include "platform/app.h"

namespace murmia::dictation {

struct PipelineStart {
  platform::AppHandle app;
  RecordingId recording_id;
  std::filesystem::path raw_wav_path;
  std::vector<float> samples;  // 48000 Hz; normally empty, the capture writes only the file
  std::uint64_t generation = 0;
  processing::ProcessingHooks hooks;                   // test seams
  std::shared_ptr<session::StreamedDictation> stream;  // the audio work done while it recorded, when there is one
};

// Starts the task on the runtime and drops its handle.
void spawn_dictation_pipeline(PipelineStart start);
// The task's body; blocks the worker it runs on.
void run_dictation_pipeline(PipelineStart start);

// The preparation job, on the blocking pool: Cancelled when the pipeline is no longer current, else one retention
// pass under operation_lock (its result ignored) and the recording's samples.
// With a stream whose files are complete and cover exactly the samples the raw file declares, the samples are not
// read: the answer is then empty and the stream stands for them. A stream that does not is discarded.
Result<std::vector<float>> prepare_pipeline_audio(const platform::AppHandle& app, std::vector<float> samples,
                                                  const std::filesystem::path& raw_wav_path, std::uint64_t generation,
                                                  const std::shared_ptr<session::StreamedDictation>& stream = nullptr);

// Removes the superseded recording's audio its row does not list (everything when there is no row), and both
// upload files.
void cleanup_stale_pipeline(session::AppContext& ctx, const RecordingId& recording_id);

}  // namespace murmia::dictation
