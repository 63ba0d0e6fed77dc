// The upload copy sent to the transcription providers: the recording at 16000 Hz with long pauses shortened to
// the user's retained pause, faded out and in around each cut.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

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

// `recording` with its last extension replaced by "stt.wav" (X.processed.wav -> X.processed.stt.wav).
std::filesystem::path upload_wav_path(const std::filesystem::path& recording);

// Writes the upload copy next to the recording and answers its path.
std::expected<std::filesystem::path, AppError> prepare_stt_wav(std::span<const float> samples,
                                                               std::uint32_t sample_rate,
                                                               const std::filesystem::path& recording,
                                                               std::uint32_t max_pause_ms, bool enabled);

}  // namespace murmia::dsp
