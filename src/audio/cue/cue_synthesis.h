// The start and stop cues of a dictation, synthesised on demand (no sound file exists) as mono single-precision
// samples at the rate of whatever plays them. The classic start cue, an 880 Hz blip peaking at 0.32, is the
// loudness reference: every other cue is scaled to its total energy, so a family changes timbre, not loudness.
#pragma once

#include <cstdint>
#include <vector>

#include "settings_model/app_settings.h"

namespace murmia::audio {

enum class CueSound : std::uint8_t { start = 0, stop = 1 };

// One tone of a soft or warm cue.
struct CuePartial {
  std::uint32_t onset_ms;
  std::uint32_t length_ms;
  float start_hz;
  float end_hz;  // reached at the tone's last sample (a linear glide)
  float level;
  float second_harmonic;  // weight of the second harmonic at the tone's start; it fades out over the tone
};

// Depends only on its arguments; `rate` is a device's rate in Hz.
std::vector<float> synthesize_cue(settings::CuePreset preset, CueSound sound, std::uint32_t rate);

}  // namespace murmia::audio
