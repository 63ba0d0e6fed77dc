// A run's own copy of the clip's upload file: the run's model tasks all read it, and the next run copies from
// it, so the clip commit's file is never read by more than one run and never changed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "platform/clock.h"

namespace murmia::compare {

// "model-compare.{run id}.stt.wav": the bare name of a run's upload copy.
std::string compare_run_file_name(std::string_view run_id);

struct CompareAudioJob {
  std::filesystem::path upload_path;  // the audio folder joined with compare_run_file_name(run_id)
  std::string run_id;
  std::string source_path;  // the clip's upload file as the state named it when the run began
};

// Blocking file work for the blocking pool. Copies the source byte for byte into a file created new (an existing
// file of that name is refused and left as it is), checks the copy as a capture WAV and answers its duration in
// whole milliseconds. Every failure after the copy was created removes the copy again; the source is only read.
// StorageFailed with the I/O error's text, or the WAV check's error unchanged. An upload path without a folder
// is a programming fault and panics.
Result<platform::Duration> prepare_compare_audio(CompareAudioJob job);

}  // namespace murmia::compare
