// One offline pass over a stored recording, as a process of its own, for offline_path_bench to time beside sox:
// what a history retry does with it (the recording read, filtered with the chain but its noise stage, written as
// the processed file, that file's length read, and the 16 kHz upload copy made from it with its silence
// compression).
//   offline_path_run RECORDING.wav OUTPUT_FOLDER
#include <cstdio>
#include <filesystem>

#include "app/retry/reprocess.h"
#include "audio/wav_file.h"
#include "dsp/filter_chain.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  using namespace murmia;
  if (argc != 3) {
    std::fprintf(stderr, "usage: offline_path_run RECORDING.wav OUTPUT_FOLDER\n");
    return 2;
  }
  log::set_filter([](log::Level, std::string_view) { return false; });
  auto preset = dsp::builtin_stt_optimized_preset();
  for (auto& slot : preset.order) slot.enabled = slot.enabled && slot.kind != settings::FilterKind::rnnoise;
  const std::filesystem::path processed = std::filesystem::path(argv[2]) / "offline.processed.wav";
  if (auto done = retry::refilter_recording_audio(argv[1], processed, preset); !done) {
    std::fprintf(stderr, "%s\n", done.error().detail().c_str());
    return 1;
  }
  if (auto length = audio::probe_wav_duration(processed); !length) {
    std::fprintf(stderr, "%s\n", length.error().detail().c_str());
    return 1;
  }
  if (auto upload = retry::prepare_retry_upload(processed, 2000, true); !upload) {
    std::fprintf(stderr, "%s\n", upload.error().detail().c_str());
    return 1;
  }
  return 0;
}
