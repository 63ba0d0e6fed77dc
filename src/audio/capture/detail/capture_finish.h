// The last steps of a file capture, after the stream is gone: the final feed, the rest of the samples, the
// resampler's tail, and the flags the outcome reports.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "core/app_error.h"

namespace murmia::audio::detail {

struct FinishFlags {
  bool truncated = false;
  bool limit_reached = false;
};

// `truncated` says whether audio was already lost (queue overflow, a discontinuity after data, the limit reached
// while running). Reaching the frame limit at any of these steps makes the recording truncated too, since the
// samples past it are dropped.
Result<FinishFlags> finish_capture_samples(std::vector<float>& pending, CaptureResampler& resampler,
                                           CaptureWavWriter& writer, std::uint64_t& frames_written, bool truncated);

}  // namespace murmia::audio::detail
