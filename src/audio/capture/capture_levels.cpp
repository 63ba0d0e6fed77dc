#include "audio/capture/capture_levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmia::audio {

std::uint32_t capture_meter_chunk(std::uint32_t device_rate) { return std::max<std::uint32_t>(device_rate / 16, 1); }

void update_capture_levels(CaptureLevels& meter, std::uint32_t samples, float rms, float peak, std::uint32_t chunk) {
  auto guard = meter.data.try_lock();
  if (!guard) return;  // a reader holds the meter; the audio thread never waits for it
  CaptureLevelsData& d = **guard;
  if (samples == 0) rms = peak = 0.0f;
  d.rms = rms;
  d.peak = peak;
  if (d.levels.size() != capture_level_entries) d.levels.assign(capture_level_entries, 0.0f);

  const float boosted = 1.6f * rms;
  float level = std::isnan(boosted) ? peak : std::max(peak, boosted);
  // A NaN level (from a NaN peak) passes both bounds untouched and then leaves pending_level alone.
  if (level < 0.0f) level = 0.0f;
  if (level > 1.0f) level = 1.0f;
  if (level > d.pending_level) d.pending_level = level;

  chunk = std::max<std::uint32_t>(chunk, 1);
  const std::uint64_t total = std::uint64_t{d.pending_samples} + samples;
  d.pending_samples =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  while (d.pending_samples >= chunk) {
    d.pending_samples -= chunk;
    std::move(d.levels.begin() + 1, d.levels.end(), d.levels.begin());
    d.levels.back() = d.pending_level;
    d.pending_level = 0.0f;
  }
}

CaptureLevelsData snapshot_capture_levels(CaptureLevels& meter) { return meter.data.get(); }

}  // namespace murmia::audio
