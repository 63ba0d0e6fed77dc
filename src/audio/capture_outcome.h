// The summary of one finished capture, as the capture writer hands it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmia::audio {

struct CaptureOutcome {
  std::filesystem::path path;               // the finished WAV; for a dictation "{id}.raw.wav" in the audio folder
  std::vector<float> samples;               // empty for captures written to a file
  std::optional<std::string> stream_error;  // the input stream's failure text, when it failed during the capture
  std::uint64_t duration_ms = 0;            // written frames × 1000 ÷ 48000
  std::uint32_t sample_rate = 48000;
  bool truncated = false;      // the writer lost or cut audio
  bool limit_reached = false;  // the capture reached its frame limit; `truncated` is not always set with it
};

}  // namespace murmia::audio
