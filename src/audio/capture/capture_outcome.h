// The summary of one finished capture, as the capture writer hands it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmia::audio {

struct CaptureOutcome {
  std::filesystem::path path;               // the finished WAV; for a dictation "{id}.raw.wav"; empty when metering
  bool output_flag = true;                  // the caller's flag from its output request, handed back unchanged
  std::vector<float> samples;               // empty for captures written to a file
  std::optional<std::string> stream_error;  // the input stream's failure text, when it failed during the capture
  std::uint64_t duration_ms = 0;            // written frames × 1000 ÷ 48000
  std::uint32_t sample_rate = 48000;
  bool truncated = false;      // audio is missing from the file: lost, cut at the frame limit, or a discontinuity
  bool limit_reached = false;  // the file reached the frame limit; `truncated` is then set as well
};

}  // namespace murmia::audio
