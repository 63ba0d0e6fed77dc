// The level meter of one capture. The microphone's data callback updates it after every buffer and never waits
// for its lock: when a reader holds it, that buffer's update is skipped. Readers (the level display's polling, the
// input meter) take a consistent copy of every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ranked_mutex.h"

namespace murmia::audio {

inline constexpr std::size_t capture_level_entries = 48;
// The meter lock's place in the context lock order: after a capture slot, before the capture output slot.
inline constexpr int capture_levels_rank = 16;

struct CaptureLevelsData {
  std::vector<float> levels = std::vector<float>(capture_level_entries, 0.0f);  // oldest first, each in [0, 1]
  float rms = 0.0f;                   // of the last buffer that reached the meter
  float peak = 0.0f;                  // largest absolute mono sample of that buffer
  float pending_level = 0.0f;         // largest level since the last history entry
  std::uint32_t pending_samples = 0;  // mono samples counted toward the next entry
};

struct CaptureLevels {
  platform::Guarded<CaptureLevelsData> data{capture_levels_rank, "capture_levels"};
};

// One history entry covers `chunk` mono samples: max(device rate / 16, 1).
std::uint32_t capture_meter_chunk(std::uint32_t device_rate);

// Called by the data callback with the buffer's mono sample count, rms and peak. Never waits.
void update_capture_levels(CaptureLevels& meter, std::uint32_t samples, float rms, float peak, std::uint32_t chunk);

CaptureLevelsData snapshot_capture_levels(CaptureLevels& meter);

}  // namespace murmia::audio
