// The blocking step of the recording pipeline that filters a saved recording with the resolved preset and stores
// the result as "<name>.processed.wav" at 48000 Hz. The pipeline spawns it on the blocking pool and then builds
// the upload copy from the returned samples.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "core/app_error.h"
#include "settings_model/app_settings.h"

namespace murmia::dsp {

struct DictationDspJob {
  settings::DspPreset preset;
  std::vector<float> samples;  // 48000 Hz
  std::filesystem::path processed_path;
};

// The filtered samples (as long as the input), or the chain's or the writer's error; on failure nothing is
// logged and, for a chain failure, nothing is written.
std::expected<std::vector<float>, AppError> run_dictation_dsp_task(DictationDspJob job);

}  // namespace murmia::dsp
