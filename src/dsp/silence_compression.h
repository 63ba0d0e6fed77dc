// The upload copy sent to the transcription providers: the recording at 16000 Hz with long pauses shortened to
// the user's retained pause, faded out and in around each cut.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "audio/resample/resampler.h"
#include "core/app_error.h"

namespace murmia::dsp {

inline constexpr std::uint32_t upload_sample_rate = 16000;
inline constexpr std::size_t upload_samples_per_ms = upload_sample_rate / 1000;
inline constexpr std::size_t silence_frame_samples = 160;            // 10 ms at 16000 Hz
inline constexpr double silent_mean_square = 3.1622776601683797e-7;  // 10^-6.5, about -65 dBFS RMS
inline constexpr double silent_peak = 0.0017782794100389228;         // 10^-2.75, about -55 dBFS
inline constexpr std::size_t cut_margin_samples = 8000;              // a pause must exceed the kept one by 500 ms
inline constexpr std::size_t cut_fade_samples = 80;
inline constexpr std::uint32_t min_retained_pause_ms = 500;
inline constexpr std::uint32_t max_retained_pause_ms = 5000;

// The buffer at 16000 Hz; with `enabled`, every pause at least 500 ms longer than max_pause_ms keeps exactly
// max_pause_ms of it.
std::expected<std::vector<float>, AppError> compress_silence(std::span<const float> samples, std::uint32_t sample_rate,
                                                             std::uint32_t max_pause_ms, bool enabled);

// compress_silence fed piece by piece at 48000 Hz while a recording runs: the 16 kHz conversion, then the same
// frames, cuts and fades. A pause is held back only while it could still be cut (at most the kept pause plus the
// margin, and half the kept pause once its cut is certain), so the memory it needs is bounded by the longest
// pause. The concatenated output equals compress_silence over the concatenated input, bit for bit.
class UploadStream {
 public:
  static std::expected<UploadStream, AppError> create(std::uint32_t max_pause_ms, bool enabled);

  UploadStream(UploadStream&&) noexcept = default;
  UploadStream& operator=(UploadStream&&) noexcept = default;

  std::expected<void, AppError> push(std::span<const float> samples48k, std::vector<float>& out);
  std::expected<void, AppError> finish(std::vector<float>& out);

 private:
  explicit UploadStream(audio::ResampleStream resampler) : resampler_(std::move(resampler)) {}
  std::expected<void, AppError> consume(std::span<const float> in, std::vector<float>& out, bool at_end);
  void classify(std::uint64_t at, std::size_t len, std::vector<float>& out);
  void emit_to(std::uint64_t until, std::vector<float>& out);
  void drop_to(std::uint64_t until);
  void start_cut(std::uint64_t begin, std::vector<float>& out);
  void fade_after_cut();

  audio::ResampleStream resampler_;
  bool enabled_ = true;
  std::size_t half_ = 0;
  std::size_t shortest_cut_ = 0;
  std::vector<float> converted_;
  std::vector<float> held_;     // the 16 kHz input from held_start_ on, not handed out yet
  std::size_t held_head_ = 0;   // held_[held_head_] is the sample at held_start_
  std::uint64_t held_start_ = 0;
  std::uint64_t received_ = 0;  // 16 kHz samples in
  std::uint64_t framed_ = 0;    // samples whose frame was classified
  std::uint64_t emitted_ = 0;   // samples handed out
  bool in_run_ = false;
  std::uint64_t run_start_ = 0;
  bool cutting_ = false;  // the running pause will be cut; what precedes the cut went out with its fade
  std::size_t fade_ = 0;  // the fade length of that cut's junction
};

// `recording` with its last extension replaced by "stt.wav" (X.processed.wav -> X.processed.stt.wav).
std::filesystem::path upload_wav_path(const std::filesystem::path& recording);

// Writes the upload copy next to the recording and answers its path.
std::expected<std::filesystem::path, AppError> prepare_stt_wav(std::span<const float> samples,
                                                               std::uint32_t sample_rate,
                                                               const std::filesystem::path& recording,
                                                               std::uint32_t max_pause_ms, bool enabled);

}  // namespace murmia::dsp
