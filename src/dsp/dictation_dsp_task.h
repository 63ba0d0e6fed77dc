// The blocking step of the recording pipeline that filters a saved recording with the resolved preset and stores
// the result as "<name>.processed.wav" at 48000 Hz. The pipeline spawns it on the blocking pool and then builds
// the upload copy from the returned samples.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "audio/wav_file.h"
#include "core/app_error.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "settings_model/app_settings.h"

namespace murmia::dsp {

struct DictationDspJob {
  settings::DspPreset preset;
  std::vector<float> samples;  // 48000 Hz
  std::filesystem::path processed_path;
};

// The same work done while the recording runs: each batch of the recording as it reaches the raw file goes
// through the preset's chain into the processed file and on through the 16 kHz conversion and silence
// compression into the upload file. Both files are written under their temporary names ("wav.tmp"), which are
// the names the whole-buffer writers use, and are complete after finish(), the processed one flushed to the disk;
// moving them into place (and flushing the folder after the processed one's rename) is the caller's, at the step
// where the whole-buffer work would have written them.
class DictationStream {
 public:
  static std::expected<DictationStream, AppError> create(const settings::DspPreset& preset, std::uint32_t max_pause_ms,
                                                         bool silence_enabled,
                                                         const std::filesystem::path& processed_path,
                                                         DenoiserFactory denoiser_factory = {});

  DictationStream(DictationStream&&) noexcept = default;
  DictationStream& operator=(DictationStream&&) noexcept = default;

  std::expected<void, AppError> push(std::span<const float> raw);
  std::expected<void, AppError> finish();

  std::uint64_t raw_samples() const { return raw_samples_; }
  const std::filesystem::path& processed_path() const { return processed_path_; }
  std::filesystem::path processed_temporary() const;
  std::filesystem::path upload_path() const;
  std::filesystem::path upload_temporary() const;

 private:
  DictationStream(ChainStream chain, UploadStream upload) : chain_(std::move(chain)), upload_(std::move(upload)) {}
  std::expected<void, AppError> pass_on();

  ChainStream chain_;
  UploadStream upload_;
  std::optional<audio::WavStreamWriter> processed_;
  std::optional<audio::WavStreamWriter> upload_file_;
  std::filesystem::path processed_path_;
  std::vector<float> filtered_;
  std::vector<float> compressed_;
  std::uint64_t raw_samples_ = 0;
  std::uint64_t synced_samples_ = 0;  // input at the processed file's last flush
};

// The filtered samples (as long as the input), or the chain's or the writer's error; on failure nothing is
// logged and, for a chain failure, nothing is written. The processed file is on the disk (data and name) when it
// returns.
std::expected<std::vector<float>, AppError> run_dictation_dsp_task(DictationDspJob job);

}  // namespace murmia::dsp
